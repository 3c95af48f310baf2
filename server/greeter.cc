/*
 * Implements SayHello: it writes "Hello " plus the request name into a new reply and always
 * returns an empty Error.
 */
#include "server/greeter.h"

#include <string_view>

std::pair<std::unique_ptr<helloworld::HelloReply>, rpc::Error> server::SayHello(rpc::Context&,
                                                                                helloworld::HelloRequest* in) {
  static constexpr std::string_view kGreeting = "Hello ";
  auto reply = std::make_unique<helloworld::HelloReply>();
  // One allocation for the text, of exactly its final size.
  reply->Message.reserve(kGreeting.size() + in->Name.size());
  reply->Message.append(kGreeting).append(in->Name);
  // A default-constructed Error means success.
  return {std::move(reply), rpc::Error()};
}
