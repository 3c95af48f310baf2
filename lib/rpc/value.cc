/*
 * Implements Value's move, release and type naming; a move hands ownership over and empties the
 * source, so only one Value deletes an owned object.
 */
#include "lib/rpc/value.h"

#include <cxxabi.h>

#include <cstdlib>

namespace rpc {

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    Release();
    object_ = other.object_;
    type_ = other.type_;
    owned_ = other.owned_;
    other.object_ = nullptr;
    other.type_ = nullptr;
    other.owned_ = false;
  }
  return *this;
}

void Value::Release() {
  // A typed null owned value has nothing to delete, so destroy is skipped.
  if (owned_ && object_ != nullptr) type_->destroy(object_);
  owned_ = false;
}

std::string Value::TypeName() const {
  if (type_ == nullptr) return "<nil>";
  // A service object is named by its most derived type, as registered.
  if (type_->as_service != nullptr && object_ != nullptr) {
    const ServiceInterface& object = *type_->as_service(object_);
    // typeid on a polymorphic reference gives the dynamic type, so a Both held as Greeter is named
    // "Both*".
    return Demangle(typeid(object)) + "*";
  }
  return Demangle(*type_->id) + "*";
}

std::string Demangle(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, freed here with std::free; on failure the mangled
  // name is returned unchanged.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                              std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

}  // namespace rpc
