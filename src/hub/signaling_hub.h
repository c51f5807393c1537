#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/credential_change.h"
#include "auth/derivation_pool.h"
#include "conn/websocket_frame.h"
#include "hub/hub_limits.h"
#include "hub/hub_state.h"
#include "hub/stream_protection.h"
#include "hub/waiting_work.h"

namespace pairhub {

class ClientConnection;
class ConnectionRegistry;

// The hub: every decision about clients, streams and passwords, and the state they are taken on.
//
// Threads: the hub is held by one thread at a time, and only the thread that holds it touches
// the hub's state (everything below marked "hub"). A network thread that brings input while
// nobody holds the hub takes it and runs the passes for that input at once; the hub thread takes
// it for the rest (results from other threads, turns left over, pings, housekeeping). Password
// checks and key derivations run on the derivation workers, saves of the credential table on the
// table writer; their results come back to the hub, which takes every decision. start and the
// stop steps run on the server's thread (the main thread).
class SignalingHub {
  public:
    SignalingHub(std::string credentials_path, HubLimits limits, int network_threads,
                 ConnectionRegistry& registry);
    ~SignalingHub();
    SignalingHub(const SignalingHub&) = delete;
    SignalingHub& operator=(const SignalingHub&) = delete;

    const std::string& credentials_path() const { return protection_.credentials_path(); }
    const HubLimits& limits() const { return limits_; }

    // Starts the workers, the table writer and the hub thread; false (after logging why) when a
    // thread cannot start.
    bool start();
    // Stop, in two steps around the server's own: from begin_stop on nobody takes the hub;
    // finish_stop waits until nobody holds it and ends the hub's threads.
    void begin_stop();
    void finish_stop();
    // After the network threads have ended: drops the work that was under way or waiting.
    void forget_work();
    bool stopping() const { return stop_requested_.load(); }

    // The connection has new messages or has closed: the hub looks at it now, on this thread if
    // no other holds the hub. Called on the connection's strand.
    void connection_ready(std::shared_ptr<ClientConnection> connection);

    // The one way to write to a client: queues the text as one WebSocket text message, sent when
    // the turn that sent it ends. Hub only; a null or finished connection is ignored.
    void send_to_client(ClientConnection* connection, const std::string& text);
    // The same for a message already framed, which many connections may share. False when the
    // client's queue refused a relayed frame: its sender has as much waiting there as it may.
    bool send_to_client(ClientConnection* connection, const Frame& frame);

    // Sees every message the hub takes, before it is dispatched, on the thread that holds the hub.
    // For tests and tools that watch the server from inside; set before start.
    std::function<void(ClientConnection& connection, const std::string& message)> message_tap;
    // The clock of the join throttle, in seconds (only differences count); a steady clock when
    // unset. Tests set it to step over the throttle's window. Set before start.
    std::function<double()> clock;
    // The protection of streams; its hooks (salts, and what runs before each derivation and
    // save) are set before start.
    StreamProtection& protection() { return protection_; }

    // The hub's state, for tests that look at it from inside `message_tap`; hub only.
    const HubState& state() const { return state_; }
    // The work under way on other threads, likewise; hub only.
    const WaitingWork& waiting() const { return waiting_; }

  private:
    // Writes what the hub's sends since the last call queued, one system call per connection.
    void flush_sent();

    void hub_thread_main();
    // With hub_mutex_ held and the hub taken: passes while there is input, at most `passes`.
    void work_as_hub(std::unique_lock<std::mutex>& lock, std::size_t passes);
    // Gives the hub back, with hub_mutex_ held; the hub thread is woken if work is left.
    void let_go_of_hub(std::unique_lock<std::mutex>& lock);
    void run_pass(std::vector<std::shared_ptr<ClientConnection>>& ready, Completions& completed);
    // Puts the connection at the back of the queue of turns, unless it is there already.
    void queue_turn(const std::shared_ptr<ClientConnection>& connection);
    // One turn of one connection: its next messages, up to the share of a turn, or its departure
    // once it has closed and sent everything. True when it has more for a later turn.
    bool take_turn(const std::shared_ptr<ClientConnection>& connection);
    void dispatch_guarded(ClientConnection& connection, std::string& message);
    // Takes up the result of work done on another thread (the worker's or the writer's thread).
    void take_up(Completion& completed);
    // Takes further the joins and changes whose wait has ended.
    void resume_paused();
    // Departs the closed connection's clients, a turn's worth; true once all have departed.
    bool depart_some(ClientConnection& connection);
    void release_connection(const std::shared_ptr<ClientConnection>& connection);
    // Pings the next slice of the keep-alive round after `cursor`; true while some are left.
    bool ping_some(std::uint64_t& cursor);

    // --- message handling, hub only ---

    using Text = std::shared_ptr<const std::string>;
    void dispatch_message(ClientConnection& connection, std::string message);
    // `from` is the connection the message came through (its address marks every copy).
    void relay_message(const Text& text, const ClientConnection& from, const std::string& sender,
                       const std::string& stream, const std::string& type,
                       const std::string& target);
    void handle_join(ClientConnection& connection, const std::string& text,
                     const std::string& client, const std::string& stream);
    // Takes the join as far as it can go now: answered, or waiting on another thread, to be
    // taken further when the result returns. Every step looks at the state as it is then. A
    // failure part way is answered too.
    void run_join(ClientConnection& connection, JoinAttempt attempt);
    // The join's checks and, when they pass, the admission; `answered` is set once the reply
    // has been queued. Returns with the connection waiting when a check or a save must come
    // first.
    void join_or_refuse(ClientConnection& connection, JoinAttempt& attempt, bool& answered);
    // Why the join may not take the client id from where it is bound now; null when it may.
    const char* takeover_refusal(const ClientConnection& connection, const std::string& client,
                                 const std::string& stream) const;
    // Starts the check of the join's password against the stream's entry on a worker, or has
    // the join wait while its address has as many checks of the stream under way as it has
    // failures left before the lockout.
    void check_password(ClientConnection& connection, JoinAttempt& attempt,
                        const CredentialEntry& entry);
    // The protection of an open stream by its joining publisher: the key derived on a worker,
    // then the table saved; false when it cannot even start (logged), and the join goes on.
    bool protect_stream(ClientConnection& connection, JoinAttempt& attempt);
    void admit(ClientConnection& connection, const JoinAttempt& attempt, bool& answered);
    void deliver_pending_ready(const std::string& stream);
    void handle_path(ClientConnection& connection, const std::string& text,
                     const std::string& client, const std::string& stream);
    void handle_leave(ClientConnection& connection, const std::string& client,
                      const std::string& stream);
    void handle_ready(ClientConnection& connection, const Text& text, const std::string& client,
                      const std::string& stream);
    // Takes the client out of one stream it is a member of (its membership, its place as the
    // stream's publisher, its queued "ready"), then tells the other members. `bound_to` is the
    // connection the client's record is bound to: members on it are not told.
    void leave_stream(const ClientConnection& bound_to, const std::string& client,
                      const std::string& stream);
    // The state part of leaving a stream: out of its member set, no longer its publisher, its
    // queued "ready" gone; entries left empty are erased.
    void drop_membership(const std::string& client, const std::string& stream) noexcept;
    // The departure of one client whose record is bound to the closed connection.
    void depart(ClientConnection& connection, const std::string& client);
    // Erases every record still bound to the connection after its departure failed part way,
    // with the memberships they hold, so nothing points at the connection once it is released.
    void forget_connection(ClientConnection& connection,
                           const std::vector<std::string>& client_ids) noexcept;
    void handle_set_password(ClientConnection& connection, const std::string& text,
                             const std::string& client, const std::string& stream);
    // Takes the password change as far as it can go now, like run_join.
    void run_set_password(ClientConnection& connection, PasswordRequest request);
    void set_password_step(ClientConnection& connection, PasswordRequest& request);
    // Forgets password failures and protection counts that have aged out.
    void housekeeping();

    // --- the work that waits on other threads, hub only ---

    // Hands a derivation or a password check to a worker through `hand_out`, which submits it
    // with the `done` it is given; the connection waits until `resume` has run on the hub with
    // the result in the completion. The work counts against the connection's address meanwhile.
    void derive(ClientConnection& connection, Resume resume,
                const std::function<void(DerivationPool::Done)>& hand_out);
    // True when the address has as many checks and derivations under way as it may: the work
    // then waits (the connection with it) until one of them ends.
    bool wait_for_address_work(ClientConnection& connection, Paused::Work work);
    // Moves the work waiting under `key` in `lists` to the resumable list.
    void resume_waiting(std::map<std::string, std::vector<Paused>>& lists, const std::string& key);
    // Hands the change to the table writer; the connection waits until `resume` has run on the
    // hub, after the table here holds the change if the file does. `change_line` is logged when
    // the change is saved, then the save's own line.
    void change_table(ClientConnection& connection, const CredentialChange& change,
                      std::string change_line, Resume resume);
    // Called by the workers and the writer: the completion joins the hub's list. Never throws.
    void complete(Completions& completion) noexcept;
    double now_seconds() const;

    const HubLimits limits_;
    const int network_threads_;
    ConnectionRegistry& registry_;
    // Hub: the credential table, the throttle and the bounds on protections, and the threads
    // that check, derive and save.
    StreamProtection protection_;
    // Hub: saves and joins under way or waiting.
    WaitingWork waiting_;

    // Hub: clients and streams.
    HubState state_;

    std::atomic<bool> stop_requested_{false};

    // The hub is held by one thread at a time: the hub thread, or a network thread that brought
    // input while nobody held it (it runs the passes for that input at once, which spares a
    // wake of the hub thread per message). Everything marked "hub" is touched only by the thread
    // that holds the hub; taking and giving it back goes through hub_mutex_.
    std::mutex hub_mutex_;
    std::condition_variable hub_cv_;
    // Guarded by hub_mutex_: a thread holds the hub; the hub thread is to take it once it is
    // free (work is left, or its timers are due); connections with something for the hub;
    // results of work on other threads, in the order it finished.
    bool hub_taken_ = false;
    bool hub_thread_wanted_ = false;
    std::vector<std::shared_ptr<ClientConnection>> ready_connections_;
    Completions completions_;
    // Hub: connections with a turn to come, in the order they get it; a pass's input.
    std::deque<std::shared_ptr<ClientConnection>> turns_;
    std::vector<std::shared_ptr<ClientConnection>> pass_ready_;
    Completions pass_completed_;
    // Hub: connections sent to since the last flush_sent.
    std::vector<std::shared_ptr<ClientConnection>> unflushed_;

    std::thread hub_thread_;
};

}  // namespace pairhub
