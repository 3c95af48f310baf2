#include "lib/http2/connection.h"

namespace http2 {

// Stub bodies: the connection core is filled in behind this interface.
class Connection::Impl {
 public:
  Impl(CallHandler& handler, const ConnectionOptions& options) : handler_(handler), options_(options) {}
  CallHandler& handler_;
  ConnectionOptions options_;
  std::string out_;
};

Connection::Connection(CallHandler& handler, const ConnectionOptions& options)
    : impl_(std::make_unique<Impl>(handler, options)) {}
Connection::~Connection() = default;
void Connection::Start(Clock::time_point) {}
void Connection::Receive(std::span<const uint8_t>, Clock::time_point) {}
void Connection::ReceiveEof(Clock::time_point) {}
void Connection::OnTimer(Clock::time_point) {}
std::optional<Clock::time_point> Connection::NextTimer() const { return std::nullopt; }
std::span<const uint8_t> Connection::Output() const {
  return {reinterpret_cast<const uint8_t*>(impl_->out_.data()), impl_->out_.size()};
}
void Connection::ConsumeOutput(size_t n) { impl_->out_.erase(0, n); }
bool Connection::WantRead() const { return true; }
Connection::CloseMode Connection::ShouldClose() const { return CloseMode::kNone; }

}  // namespace http2
