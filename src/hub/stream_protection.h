#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "auth/credential_change.h"
#include "auth/credential_table.h"
#include "auth/derivation_pool.h"
#include "auth/protection.h"
#include "auth/table_writer.h"
#include "hub/hub_limits.h"

namespace pairhub {

// Password failures count per stream and client address while they are less than this many
// seconds old, and an address with this many counting failures for a stream is refused every join
// to it without a check. Other machines' joins are not held up by one machine's guesses.
inline constexpr double kFailureWindowSeconds = 60;
inline constexpr std::size_t kFailureLimit = 5;

// Longest password taken, in bytes after decoding.
inline constexpr std::size_t kMaxPasswordBytes = 256;

// The protection of streams, in one place: which streams are protected and with what (the
// credential table, as its file holds it), who may try a password and how often (the failures
// per stream and address, the checks under way), who may protect a stream (the bounds on new
// protections and on the table), and the threads that check passwords, derive keys and save the
// table.
//
// Threads: owned by the hub and touched only by the thread that holds the hub, like the hub's
// state; start and stop on the server's thread. The derivation workers and the table writer run
// the jobs on their own threads and hand each result to the job's `done` there; the hub takes it
// up from there.
class StreamProtection {
  public:
    StreamProtection(std::string credentials_path, const HubLimits& limits);

    // Set before start. Where salts come from (the system's secure random source when unset),
    // and what runs before each derivation and each save (tests slow or hold them there).
    RandomSource random_source;
    std::function<void()> before_derivation;
    std::function<void()> before_table_save;

    bool start(int derivation_workers);
    void stop();

    // --- the table ---

    const std::string& credentials_path() const { return credentials_path_; }
    // The stream's entry as the file holds it; null for an open stream.
    const CredentialEntry* entry(const std::string& stream) const;
    bool is_protected(const std::string& stream) const { return entry(stream) != nullptr; }

    // --- password failures, per stream and client address ---

    // The address's failures for the stream younger than the window at `now`.
    std::size_t counting_failures(const std::string& stream, const std::string& address,
                                  double now) const;
    bool is_locked_out(const std::string& stream, const std::string& address, double now) const;
    // Records a failure at `now` and returns how many count (this one included).
    std::size_t record_failure(const std::string& stream, const std::string& address, double now);
    // A successful join clears its address's failures for the stream.
    void forget_failures(const std::string& stream, const std::string& address);

    // --- password checks under way, per stream and client address ---

    // True when the address may have one more check of the stream under way: with the failures
    // that still count, its checks never pass the lockout's limit, so it never has more guesses
    // checked at once than it may fail, however many connections it opens.
    bool may_start_check(const std::string& stream, const std::string& address, double now) const;
    // Hands the check to a worker and counts it until `check_ended` (and `work_ended`).
    void start_check(const std::string& stream, const std::string& address, DerivationPool::Job job,
                     DerivationPool::Done done);
    void check_ended(const std::string& stream, const std::string& address);

    // --- checks and derivations under way, per client address ---

    // True when the address may have one more check or derivation under way, over all streams.
    bool may_start_work(const std::string& address) const;
    // A check or derivation handed out by `start_check` or `derive` has come back.
    void work_ended(const std::string& address);

    // --- new protections and changes of the table ---

    // Why the address may not protect a stream that is open now; null when it may.
    const char* new_protection_refusal(const std::string& address, double now);
    // Why the address may not change the stream's password now; null when it may. A change that
    // may go ahead is counted.
    const char* password_change_refusal(const std::string& stream, const std::string& address,
                                        double now);
    // The origin a new entry for the stream keeps: the protected stream's own, or the address
    // that protects it now.
    std::string origin_for(const std::string& stream, const std::string& address) const;
    // A fresh salt as hex text; nothing when the random source fails.
    std::optional<std::string> new_salt();
    // Hands a key derivation for a new protection or password to a worker. A new protection
    // (`counts_as_new`) counts against the address once its work starts, not once it succeeds: a
    // table that cannot be written must not let one address have a derivation and a write
    // attempted without end.
    void derive(DerivationPool::Job job, DerivationPool::Done done, const std::string& address,
                bool counts_as_new, double now);
    // Hands the change to the table writer, counted as pending until `change_ended`.
    void save(const CredentialChange& change, CredentialTableWriter::Done done);
    // A change of the stream's entry is being saved.
    bool change_pending(const std::string& stream) const { return changes_.count(stream) != 0; }
    // The save of a change handed out by `save` came back; a saved change enters the table.
    // True when it was the stream's last change being saved.
    bool change_ended(const CredentialChange& change, PreparedCredentialChange* saved);
    std::size_t changes_pending() const { return changes_total_; }

    // Forgets failures, protection and change counts that have aged out.
    void prune(double now);

    // For tests that look inside: how many streams have failures, how many addresses protection
    // counts.
    std::size_t streams_with_failures() const { return failures_.size(); }
    std::size_t addresses_with_new_protections() const { return new_protections_.size(); }

  private:
    const std::string credentials_path_;
    const HubLimits& limits_;
    // What the file holds: a change enters only once its save has succeeded.
    CredentialTable credentials_;
    // False while the table file holds what the load could not take in (see the writer).
    bool loaded_whole_ = true;
    DerivationPool derivations_;
    CredentialTableWriter table_writer_;
    // Per stream and client address, the times (seconds) of failed password checks, oldest first.
    std::map<std::string, std::map<std::string, std::vector<double>>> failures_;
    // Per stream and client address, password checks under way.
    std::map<std::string, std::map<std::string, std::size_t>> checks_;
    // Per client address, the times (seconds) at which it protected a stream that was open.
    std::map<std::string, std::vector<double>> new_protections_;
    // Per device, changes handed to the table writer and not yet taken up.
    std::map<std::string, std::size_t> changes_;
    std::size_t changes_total_ = 0;
    // Per client address, checks and derivations under way.
    std::map<std::string, std::size_t> work_;
    // Per stream and client address, the times (seconds) of its password changes.
    std::map<std::string, std::map<std::string, std::vector<double>>> password_changes_;
    // Entries of the table, and new ones being saved, per origin address and per origin network
    // (see network_of); entries without an origin are in neither.
    std::map<std::string, std::size_t> entries_by_address_;
    std::map<std::string, std::size_t> entries_by_network_;
    // Per device, for each of its changes being saved in order, the origin it was counted under
    // as a new entry ("" for a change that adds none).
    std::map<std::string, std::vector<std::string>> saving_origins_;

    // Counts the entry toward its origin's shares (`step` is 1 or -1).
    void count_origin(const std::string& origin, int step);
};

// The network an address is counted in for the table's shares: its first three bytes ("a.b.c"
// of "a.b.c.d"), a /24.
std::string network_of(const std::string& address);

}  // namespace pairhub
