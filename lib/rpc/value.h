// Type-erased values: a reference together with the identity of its dynamic
// type. The registered implementation, the request an interceptor sees and
// the reply cross the handler and interceptor signatures in this form.
//
// Taking a value as a record type (HelloRequest) tests that its type is
// exactly that record. Taking it as a service interface (any class built on
// ServiceInterface) tests that its dynamic type implements the interface.
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>

namespace protobuf {
class Message;
}

namespace rpc {

// The root of every service interface, so that an implementation held
// type-erased can be tested against any interface at run time.
class ServiceInterface {
 public:
  virtual ~ServiceInterface() = default;
};

// A message record: the codec works through its reflective view.
template <typename T>
concept MessageRecord = requires(T* m) {
  { ProtoReflect(m) } -> std::same_as<protobuf::Message>;
};

// The identity of a static type T, one per type.
struct TypeInfo {
  const std::type_info* id;
  // For types built on ServiceInterface: the object as that root.
  ServiceInterface* (*as_service)(void* object);
  // For message records: the record's reflective view (`record` may be null).
  using ReflectFunc = void (*)(void* record, protobuf::Message& view);
  ReflectFunc reflect;
  void (*destroy)(void* object);
};

namespace internal {

template <typename T>
struct TypeOps {
  static ServiceInterface* AsService(void* p) {
    if constexpr (std::is_base_of_v<ServiceInterface, T>) {
      return static_cast<T*>(p);
    } else {
      return nullptr;
    }
  }
  static void Destroy(void* p) { delete static_cast<T*>(p); }
  static constexpr TypeInfo::ReflectFunc ReflectFor() {
    if constexpr (MessageRecord<T>) {
      return [](void* p, protobuf::Message& view) { view = ProtoReflect(static_cast<T*>(p)); };
    } else {
      return nullptr;
    }
  }
};

template <typename T>
inline constexpr TypeInfo kTypeInfo = {
    &typeid(T),
    std::is_base_of_v<ServiceInterface, T> ? &TypeOps<T>::AsService : nullptr,
    TypeOps<T>::ReflectFor(),
    &TypeOps<T>::Destroy,
};

}  // namespace internal

// Move-only. A value either refers to an object owned elsewhere (Ref) or owns
// it (Own) and deletes it when it goes. An empty value has neither type nor
// reference; a typed value may hold a null reference and still carries its
// type.
class Value {
 public:
  Value() = default;
  Value(Value&& other) noexcept { *this = std::move(other); }
  Value& operator=(Value&& other) noexcept;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value() { Release(); }

  // Refers to `object` (possibly null) as a T; does not own it.
  template <typename T>
  static Value Ref(T* object) {
    static_assert(!std::is_const_v<T>, "values refer to mutable objects");
    return Value(object, &internal::kTypeInfo<T>, false);
  }

  // Owns `object` (possibly null) as a T.
  template <typename T>
  static Value Own(std::unique_ptr<T> object) {
    static_assert(!std::is_const_v<T>, "values refer to mutable objects");
    return Value(object.release(), &internal::kTypeInfo<T>, true);
  }

  // A non-owning value with the same reference and type.
  Value Borrow() const { return Value(object_, type_, false); }

  bool empty() const { return type_ == nullptr; }
  void* get() const { return object_; }
  const TypeInfo* type() const { return type_; }

  // The value as a T*, or nullopt when its type does not fit (see the top of
  // this file). A typed null reference fits only its own type exactly.
  template <typename T>
  std::optional<T*> As() const {
    if (type_ == nullptr) return std::nullopt;
    if (type_ == &internal::kTypeInfo<T> || *type_->id == typeid(T)) return static_cast<T*>(object_);
    if constexpr (std::is_base_of_v<ServiceInterface, T>) {
      if (type_->as_service == nullptr || object_ == nullptr) return std::nullopt;
      if (T* t = dynamic_cast<T*>(type_->as_service(object_))) return t;
    }
    return std::nullopt;
  }

  // The dynamic type's name as shown in messages: "Type*" for a reference,
  // "<nil>" for an empty value.
  std::string TypeName() const;

 private:
  Value(void* object, const TypeInfo* type, bool owned) : object_(object), type_(type), owned_(owned) {}
  void Release();

  void* object_ = nullptr;
  const TypeInfo* type_ = nullptr;
  bool owned_ = false;
};

// The readable name of a type, e.g. "helloworld::GreeterServer".
std::string Demangle(const std::type_info& type);

}  // namespace rpc
