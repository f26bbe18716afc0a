#include "kml/shared_text.h"

#include <ostream>

namespace kavrel::kml {

std::ostream& operator<<(std::ostream& out, const SharedText& text) { return out << text.view(); }

}  // namespace kavrel::kml
