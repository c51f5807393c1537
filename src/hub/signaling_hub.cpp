#include "hub/signaling_hub.h"

#include "conn/client_connection.h"
#include "net/intake.h"

namespace pairhub {

SignalingHub::SignalingHub(std::string credentials_path, ServerLimits limits)
    : credentials_path_(std::move(credentials_path)),
      limits_(limits),
      table_writer_(credentials_path_),
      accept_strand_(boost::asio::make_strand(io_context_)),
      accept_retry_timer_(accept_strand_) {
    credentials_loaded_whole_ = load_credential_table(credentials_path_, credentials_);
    connection_events_.input_ready = [this](std::shared_ptr<ClientConnection> connection) {
        connection_ready(std::move(connection));
    };
    connection_events_.going_away_finished = [this] { going_away_finished(); };
    connection_events_.stopping = [this] { return stopping(); };
}

std::shared_ptr<ClientConnection> SignalingHub::make_connection(
    boost::asio::ip::tcp::socket socket) {
    return std::make_shared<ClientConnection>(std::move(socket), next_connection_serial_++,
                                              limits_.connection, connection_events_);
}

SignalingHub::~SignalingHub() {
    stop();
}

std::size_t SignalingHub::registered_connections() {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    return connections_.size();
}

void SignalingHub::set_web_root(std::string web_root) {
    web_root_ = std::move(web_root);
}

}  // namespace pairhub
