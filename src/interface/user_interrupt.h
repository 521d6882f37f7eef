// The interrupt poll of the long-running operations: R's interrupt check runs
// under a top-level context, so R never unwinds through native frames; a
// pending interrupt is raised as Rcpp's interrupt exception, which the call
// envelope turns back into R's interrupt. Calling thread only.
#pragma once

namespace vondrel {

// Throws Rcpp::internal::InterruptedException when the user interrupted.
void poll_user_interrupt();

}  // namespace vondrel
