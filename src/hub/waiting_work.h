#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "auth/credential_table.h"
#include "auth/derivation_pool.h"

namespace pairhub {

class ClientConnection;

// A join taken as far as it could go, with what has been learnt on the way. A result learnt
// about an entry that has changed since proves nothing: the join is looked at again against
// the entry as it is.
struct JoinAttempt {
    std::string client;
    std::string stream;
    std::string role;
    std::string password;
    // The stream's entry that the password was found to match.
    std::optional<CredentialEntry> proven;
    // The stream's entry that the password was found not to match.
    std::optional<CredentialEntry> failed;
    // A joining publisher's protection of an open stream: the entry derived for its password,
    // not yet saved.
    std::optional<CredentialEntry> derived;
    // That protection could not be made: the publisher joins the open stream.
    bool protection_failed = false;
};

// A "set_password" taken as far as it could go.
struct PasswordRequest {
    std::string client;
    std::string stream;
    std::string password;
    // The entry derived for the new password, not yet saved.
    std::optional<CredentialEntry> derived;
    // Counted against the stream's and address's password changes already.
    bool counted = false;
};

// Work finished on another thread for a connection, to be taken up on the hub thread.
struct Completion;
using Resume = std::function<void(Completion& completed)>;
struct Completion {
    std::shared_ptr<ClientConnection> connection;
    // What a worker found: a check's answer, or a derived hash (empty when it failed).
    DerivationPool::Result derived;
    // What the writer did: the change is saved, and the save's log line.
    bool saved = false;
    std::string save_line;
    // Takes the connection's work further on the hub thread.
    Resume resume;
};
// A list, so that a completion is allocated when its work is handed out, and handing it back
// to the hub thread (a splice) cannot fail.
using Completions = std::list<Completion>;

// A connection's join or password change that waits for other work to end before it can go on;
// the connection's later messages wait behind it.
struct Paused {
    std::shared_ptr<ClientConnection> connection;
    using Work = std::variant<JoinAttempt, PasswordRequest>;
    Work work;
};

// What the hub has under way on other threads, and the work waiting for it. Hub only. Entries
// whose count falls to zero, and lists that empty, are erased.
struct WaitingWork {
    // Per stream and client address, joins waiting for one of the address's password checks of
    // the stream to end (see StreamProtection::may_start_check).
    std::map<std::string, std::map<std::string, std::vector<Paused>>> joins_after_checks;
    // Publishers' joins that would protect an open stream, waiting while another change of the
    // stream's entry is being saved: two protections must not overwrite each other.
    std::map<std::string, std::vector<Paused>> joins_after_table_change;
    // Per client address, joins and changes waiting for one of the address's checks or
    // derivations to end (see StreamProtection::may_start_work).
    std::map<std::string, std::vector<Paused>> after_address_work;
    // Work whose wait has ended, to be taken further in the hub's next pass.
    std::vector<Paused> resumable;
};

}  // namespace pairhub
