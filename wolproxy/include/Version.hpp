#pragma once

namespace quenmark {

/// The program's version, as "/status" answers it and the start-up line shows it.
inline constexpr const char* kProgramVersion = "1.3.1490.0";
/// The source revision the program was built from, shown in the start-up line.
inline constexpr const char* kProgramRevision = "61f0caaa";

}  // namespace quenmark
