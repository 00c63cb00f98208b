/*
 * Describes a failure as a kind plus a cause text. The named factories are the way to build a
 * specific one, since the constructor taking both parts is private, and to_string joins a fixed
 * phrase for the kind with the cause. MlsResult makes this the error type of the member's
 * operations.
 */
#pragma once
// How an operation of the MLS member fails. The display texts are shown to
// callers behind their own step name ("load_group: {}").
#include <string>

#include "platform/base/result.hpp"

namespace halvorstine::core {

class MlsError {
 public:
  enum class Kind { SignatureKeyGeneration, Codec, MlsOperation, NotWelcome, NotApplicationMessage };

  static MlsError signature_key_generation(std::string cause) { return {Kind::SignatureKeyGeneration, std::move(cause)}; }
  static MlsError codec(std::string cause) { return {Kind::Codec, std::move(cause)}; }
  static MlsError operation(std::string cause) { return {Kind::MlsOperation, std::move(cause)}; }
  // The two kinds about a wrong message type carry no cause, so detail() is empty and to_string
  // gives the whole story.
  static MlsError not_welcome() { return {Kind::NotWelcome, {}}; }
  static MlsError not_application_message() { return {Kind::NotApplicationMessage, {}}; }

  // A default error counts as a failed MLS operation with an empty cause.
  MlsError() = default;
  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::string to_string() const {
    switch (kind_) {
      case Kind::SignatureKeyGeneration: return "signature keypair generation failed: " + detail_;
      case Kind::Codec: return "TLS codec serialise/deserialise failed: " + detail_;
      case Kind::MlsOperation: return "MLS operation failed: " + detail_;
      case Kind::NotWelcome: return "wire message was not a Welcome";
      case Kind::NotApplicationMessage: return "processed message was not an ApplicationMessage";
    }
    return detail_;
  }

 private:
  MlsError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_ = Kind::MlsOperation;
  std::string detail_;
};

template <class T>
using MlsResult = Result<T, MlsError>;

}  // namespace halvorstine::core
