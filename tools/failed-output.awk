# failed-output.awk: from a ctest log written with the output of the tests that failed, the lines
# that tell why each failed: its status line; gtest's failure lines, sanitizer and termination
# lines, each with the few lines after it; and the last lines it wrote (where a test that ran out
# of time stood). At most 150 lines a test.
function flush(   i, shown, mark) {
  if (!keep) return
  print ""
  print status
  shown = 0
  for (i = 1; i <= count; i++) {
    if (lines[i] ~ /: Failure$|^\[  FAILED  \]|Sanitizer|terminate called|Assertion|Segmentation/) mark = i + 6
    if ((i <= mark || i > count - 20) && shown < 150) { print lines[i]; shown++ }
  }
  keep = 0
}
/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / {
  flush()
  keep = ($0 ~ /\*\*\*|Not Run/) && $0 !~ /\*\*\*Skipped/
  status = $0
  count = 0
  next
}
/^ +Start +[0-9]+: / || /^[0-9]+% tests passed/ { flush(); next }
keep { lines[++count] = $0 }
END { flush() }
