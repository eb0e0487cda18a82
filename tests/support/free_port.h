#pragma once

namespace support {

// A loopback TCP port that was free a moment ago: bound without listening,
// noted and closed again, for a program a test starts that must be told its
// port beforehand. Another process may take it meanwhile (rarely, on a
// loopback address); 0 when no port could be had.
int free_port();

}  // namespace support
