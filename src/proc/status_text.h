// The parts of an exit status's text that differ between systems; the
// library's own.
#pragma once

#include <cstdint>
#include <string>

namespace proc {

// An exit code as a value (Windows adds an NTSTATUS in hexadecimal).
std::string exit_code_text(int32_t code);
// A signal's name, "SIGSEGV"; empty when the system knows none.
std::string signal_name(int number);

}  // namespace proc
