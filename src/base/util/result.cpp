/*
 * Finds the text for a result in a switch generated from NUVPC_RESULT_CODES, with a general phrase
 * for other codes.
 */
#include "nuvpc/result.h"

namespace nuvpc {

const char* Describe(Result result) {
  switch (result) {
#define NUVPC_CASE(name, code, text) \
  case name:                         \
    return text;
    NUVPC_RESULT_CODES(NUVPC_CASE)
#undef NUVPC_CASE
  }
  return Failed(result) ? "a failure of the host's own" : "a remark of the host's own";
}

}  // namespace nuvpc
