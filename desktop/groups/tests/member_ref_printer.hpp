#pragma once
// Directory entries as failing checks show them.
#include <ostream>

#include "desktop/groups/directory.hpp"

namespace halvorstine::groups {

inline void PrintTo(const MlsMemberRef& m, std::ostream* os) {
  *os << "{" << m.label << ", " << m.address << ", " << m.signing_pub_hex << (m.claimed ? ", claimed}" : "}");
}

}  // namespace halvorstine::groups
