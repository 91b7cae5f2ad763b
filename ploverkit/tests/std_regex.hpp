#pragma once
// <regex> for the tests. g++ 12 with the sanitizers at -O2 wrongly warns
// that std::regex's compiler may use an uninitialised std::function; the
// warning is an error in the test builds. clang has no such warning and
// rejects the unknown name.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#else
#include <regex>
#endif
