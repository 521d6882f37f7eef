#include "interface/user_interrupt.h"

#include <Rcpp.h>

namespace vondrel {
namespace {

void check_interrupt(void*) { R_CheckUserInterrupt(); }

}  // namespace

void poll_user_interrupt() {
    // R_ToplevelExec returns FALSE when the check long-jumped (an interrupt).
    if (R_ToplevelExec(check_interrupt, nullptr) == FALSE)
        throw Rcpp::internal::InterruptedException();
}

}  // namespace vondrel
