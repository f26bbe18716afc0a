#pragma once

#include <mysql.h>

#include "address.h"

namespace kavrel {

/// Sets the client's TLS options on `mysql` (before it connects) as the
/// address's `tls` parameter asks.
void applyTls(MYSQL* mysql, const DbAddress& address);

}  // namespace kavrel
