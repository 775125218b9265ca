/*
 * Gives cancellation one error code, operation_aborted, and recognises it in a caught exception or
 * in a stored exception_ptr, which has to be rethrown here to reach the object inside.
 */
#include "runtime/cancel.hpp"

#include <asio/error.hpp>

namespace zn::rt {

Cancelled::Cancelled() : std::system_error(asio::error::make_error_code(asio::error::operation_aborted)) {}

bool is_cancellation(const std::exception& e) {
  if (dynamic_cast<const Cancelled*>(&e) != nullptr) return true;
  auto* se = dynamic_cast<const std::system_error*>(&e);
  return se != nullptr && se->code() == asio::error::make_error_code(asio::error::operation_aborted);
}

bool is_cancellation(const std::exception_ptr& e) {
  // A null pointer stands for no exception, and rethrowing it would be undefined.
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return is_cancellation(ex);
  } catch (...) {
    return false;
  }
}

}  // namespace zn::rt
