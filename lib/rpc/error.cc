/*
 * Implements Error as a shared pointer to an immutable Impl holding the text plus either a status
 * or a wrapped inner error, so copies share one Impl and equality is identity. Is() and
 * FindStatus() walk the chain through Unwrap() until a null error, and ToStatus() combines them to
 * map any error to a Status.
 */
#include "lib/rpc/error.h"

#include <optional>

namespace rpc {

struct Error::Impl {
  std::string text;
  std::optional<Status> status;  // set for status errors only
  Error inner;                   // set for wrapping errors only
};

std::string_view Error::Text() const { return impl_ ? std::string_view(impl_->text) : std::string_view(); }

const Status* Error::OwnStatus() const {
  return impl_ && impl_->status ? &*impl_->status : nullptr;
}

const Error& Error::Unwrap() const {
  // A null error, or one wrapping nothing, hands back this static null error, so the reference
  // never dangles and chain walks end on it.
  static const Error kNone;
  return impl_ ? impl_->inner : kNone;
}

Error NewError(std::string text) {
  return Error(std::make_shared<const Error::Impl>(Error::Impl{std::move(text), std::nullopt, Error()}));
}

Error Wrap(std::string text, Error inner) {
  return Error(std::make_shared<const Error::Impl>(Error::Impl{std::move(text), std::nullopt, std::move(inner)}));
}

Error StatusError(Status status) {
  if (status.ok()) return Error();
  // The message is copied out first because the status itself is moved into the Impl.
  std::string text = status.message;
  return Error(std::make_shared<const Error::Impl>(Error::Impl{std::move(text), std::move(status), Error()}));
}

const Error& ErrDeadlineExceeded() {
  // Made once and shared, because Is() matches by identity and every caller must get this same
  // handle.
  static const Error err = NewError("context deadline exceeded");
  return err;
}

const Error& ErrCanceled() {
  static const Error err = NewError("context canceled");
  return err;
}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; *e; e = &e->Unwrap()) {
    if (*e == target) return true;
  }
  return false;
}

const Status* FindStatus(const Error& err) {
  for (const Error* e = &err; *e; e = &e->Unwrap()) {
    if (const Status* s = e->OwnStatus()) return s;
  }
  return nullptr;
}

Status ToStatus(const Error& err) {
  if (!err) return Status{};
  if (const Status* own = err.OwnStatus()) return *own;
  std::string text(err.Text());
  if (const Status* wrapped = FindStatus(err)) return Status{wrapped->code, std::move(text)};
  // Reached only when no status lies anywhere in the chain; Wrap("x", ErrCanceled()) carries none
  // and so lands on the Canceled line below.
  if (Is(err, ErrDeadlineExceeded())) return Status{Code::DeadlineExceeded, std::move(text)};
  if (Is(err, ErrCanceled())) return Status{Code::Canceled, std::move(text)};
  return Status{Code::Unknown, std::move(text)};
}

}  // namespace rpc
