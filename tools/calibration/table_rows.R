# Shared pieces of the table writers: the measured candidates for one table
# row and the choice among them.

group_datasets <- function(g) names(Filter(function(d) d$group == g, calibration_datasets))

# Settings (columns `params`) measured for (metric, k) on every dataset of the
# shape group (`ds`: its datasets), with their worst recall over those
# datasets and summed time.
candidates_for <- function(meas, params, metric, group, k, ds = group_datasets(group)) {
  m <- meas[meas$metric == metric & meas$k == k & meas$dataset %in% ds, , drop = FALSE]
  if (!nrow(m)) return(NULL)
  m$setting <- apply(m[, params, drop = FALSE], 1, paste, collapse = "/")
  per <- split(m, m$setting)
  per <- Filter(function(s) all(ds %in% s$dataset), per)
  if (!length(per)) return(NULL)
  out <- do.call(rbind, lapply(per, function(s) {
    s <- s[!duplicated(s$dataset, fromLast = TRUE), ]
    data.frame(s[1, params, drop = FALSE], worst = min(s$recall), seconds = sum(s$seconds))
  }))
  rownames(out) <- NULL
  out
}

# The fastest candidate meeting the target, else the one with the best worst
# recall (then the fastest); `met` says which. NULL without candidates.
# `margin` is added to the target for routes whose recall varies from build
# to build (graphs built by several threads), so a rebuild still meets it.
# Times within `tie` of the fastest are noise on a shared machine: among
# those, the least setting in the order of `cheap` (columns) is taken, which
# keeps the rows after it (bounded below by it) free to be cheap too.
choose_candidate <- function(cand, target, margin = 0, cheap = NULL, tie = 0.1) {
  if (is.null(cand) || !nrow(cand)) return(NULL)
  meet <- cand[cand$worst >= target + margin, , drop = FALSE]
  if (nrow(meet)) {
    near <- meet[meet$seconds <= min(meet$seconds) * (1 + tie), , drop = FALSE]
    if (is.null(cheap)) return(list(row = near[which.min(near$seconds), ], met = TRUE))
    return(list(row = near[do.call(order, c(unname(as.list(near[cheap])), list(near$seconds)))[1], ], met = TRUE))
  }
  list(row = cand[order(-cand$worst, cand$seconds)[1], ], met = FALSE)
}

# The measured candidate with exactly these values, or NULL.
candidate_with <- function(cand, params, values) {
  if (is.null(cand)) return(NULL)
  hit <- cand[apply(cand[, params, drop = FALSE], 1, function(v) all(v == values)), , drop = FALSE]
  if (nrow(hit)) hit[1, ] else NULL
}

# A label the tuners read as met.
reports_met <- function(basis) grepl("fastest_meeting_target", basis, fixed = TRUE) | basis == "hit_all_shape_datasets"

# The basis a stated row carries: its stated label, unless that label reports
# the target met while the row's own setting was measured here below it
# (`worst`: its worst recall over the group's datasets, NULL when not
# measured); then `not_met`. An unmeasured row keeps its stated label:
# nothing measured contradicts it.
stated_basis <- function(basis, worst, target, not_met) {
  if (reports_met(basis) && !is.null(worst) && worst < target) not_met else basis
}
