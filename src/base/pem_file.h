#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavrel {

/// What a PEM file checked by checkPemFile must hold.
enum class PemContent {
  kCertificate,  // a CA certificate ("holds no PEM certificate" otherwise)
  kPublicKey,    // an RSA public key ("holds no PEM public key" otherwise)
};

/// Checks that `path` is a readable regular file holding the PEM block
/// `content` asks for, so that a wrong path is named before the login
/// rather than by the client library at it: nullopt when it does, else the
/// reason, which begins with `named` ("cannot be read: ...", "is not a
/// regular file", "holds no PEM ..."). A FIFO does not stall the check; at
/// most 16 MiB of the file are searched.
std::optional<std::string> checkPemFile(std::string_view path, PemContent content,
                                        const std::string& named);

/// Checks a CA file as `tls-ca` is checked: nullopt when `path` is a
/// readable regular file that holds a PEM certificate, else the reason,
/// which begins with `what` and the quoted path.
std::optional<std::string> checkCaFile(std::string_view what, std::string_view path);

}  // namespace kavrel
