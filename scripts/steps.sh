# shellcheck shell=bash
# The time of each step of a script. Sourced; `step NAME` ends the step
# before and starts NAME, announced by step_banner (redefine it to print
# otherwise); step_times prints each step's seconds and the total since the
# script started.
steps=() step_start=$SECONDS

step_banner() { echo "==> $*" >&2; }

step_done() {
  [[ ${#steps[@]} -gt 0 ]] && steps[-1]+=$'\t'$((SECONDS - step_start))
  return 0
}

step() {
  step_done
  steps+=("$*") step_start=$SECONDS
  step_banner "$*"
}

step_times() {
  step_done
  local s
  for s in "${steps[@]}"; do
    printf '%6d s  %s\n' "${s##*$'\t'}" "${s%$'\t'*}"
  done
  printf '%6d s  total\n' "$SECONDS"
  steps=()
}
