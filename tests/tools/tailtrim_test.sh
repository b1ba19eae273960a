#!/usr/bin/env bash
# Runs the built tailtrim over a table of cases and checks, for each, the exact
# output, the exit status, and the resulting size and contents of the file.
# Usage: bash tests/tools/tailtrim_test.sh <build-dir>
set -u

build=${1:?usage: tailtrim_test.sh <build-dir>}
prog=$(cd "$build" && pwd)/tailtrim
if [ ! -x "$prog" ]; then
   echo "FAIL: $prog is not built"
   exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tailtrim_test.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Deterministic sample bytes shared by every case.
orig="$work/orig.bin"
seq 1 30000 | head -c 100000 > "$orig"

GIB5=$((5 * 1024 * 1024 * 1024))

USAGE="tailtrim removes the last (n) bytes from the file you
specify, which can be useful if your machine/net_server crashed
during download and it won't resume now (because it has
garbage bytes in it from the crash)
usage:  tailtrim <filename> [numbytestoremove=65536]"

# Case table, one case per line, fields separated by '|':
#   name | setup | arguments | status | output | size | contents
# setup:     file (100000 sample bytes), empty, missing, dir, fifo, sparse (5 GiB,
#            "MARK" written just before the last 65536 bytes), readonly
# arguments: separated by ';', '@' stands for the target "data.bin", '-' for none
# output:    the exact standard output; USAGE for the help text
# size:      expected size of data.bin afterwards, '-' when there is no file to check
# contents:  prefix (the first <size> sample bytes), grown:N (all sample bytes,
#            then N zero bytes), empty, mark (the file ends with "MARK"), '-'
CASES=$(cat <<EOF
default count|file|@|0|Chopped the last 65536 bytes off of [data.bin], new size is [34464]|34464|prefix
explicit count|file|@;1000|0|Chopped the last 1000 bytes off of [data.bin], new size is [99000]|99000|prefix
count zero|file|@;0|0|Chopped the last 0 bytes off of [data.bin], new size is [100000]|100000|prefix
non-numeric count|file|@;abc|0|Chopped the last 0 bytes off of [data.bin], new size is [100000]|100000|prefix
count with blanks and trailing text|file|@; 12xyz|0|Chopped the last 12 bytes off of [data.bin], new size is [99988]|99988|prefix
count equal to the size|file|@;100000|0|Chopped the last 100000 bytes off of [data.bin], new size is [0]|0|empty
count one more than the size|file|@;100001|1|File is too short to chop that many bytes off!|100000|prefix
count far larger than the size|file|@;9223372036854775807|1|File is too short to chop that many bytes off!|100000|prefix
count beyond 64 bits|file|@;99999999999999999999|1|USAGE|100000|prefix
negative count beyond 64 bits|file|@;-99999999999999999999|1|USAGE|100000|prefix
negative count|file|@;-10|0|Chopped the last -10 bytes off of [data.bin], new size is [100010]|100010|grown:10
negative count whose size overflows|file|@;-9223372036854775808|1|Error, file [data.bin] couldn't be truncated???|100000|prefix
truncation refused by the file system|empty|@;-9223372036854775807|1|Error, file [data.bin] couldn't be truncated???|0|empty
count on an empty file|empty|@;1|1|File is too short to chop that many bytes off!|0|empty
missing file|missing|@|1|Error, file [data.bin] not found|-|-
missing file with count|missing|@;5|1|Error, file [data.bin] not found|-|-
directory|dir|@|1|Error, file [data.bin] couldn't be opened???|-|-
fifo|fifo|@;0|1|Error, file [data.bin] couldn't be opened???|-|-
read-only file|readonly|@;10|1|Error, file [data.bin] couldn't be opened???|100000|prefix
sparse file over 4 GiB|sparse|@|0|Chopped the last 65536 bytes off of [data.bin], new size is [$((GIB5 - 65536))]|$((GIB5 - 65536))|mark
sparse file cut below 4 GiB|sparse|@;$((2 * 1024 * 1024 * 1024))|0|Chopped the last 2147483648 bytes off of [data.bin], new size is [$((3 * 1024 * 1024 * 1024))]|$((3 * 1024 * 1024 * 1024))|-
sparse file grown|sparse|@;-4294967296|0|Chopped the last -4294967296 bytes off of [data.bin], new size is [$((GIB5 + 4294967296))]|$((GIB5 + 4294967296))|-
no arguments|file|-|1|USAGE|100000|prefix
too many arguments|file|@;10;20|1|USAGE|100000|prefix
EOF
)

failures=0
total=0

fail()
{
   echo "FAIL [$name]: $*"
   failures=$((failures + 1))
}

setup_case()
{
   case "$1" in
      file)     cp "$orig" data.bin ;;
      empty)    : > data.bin ;;
      missing)  ;;
      dir)      mkdir data.bin ;;
      fifo)     mkfifo data.bin ;;
      readonly) cp "$orig" data.bin && chmod 0444 data.bin ;;
      sparse)   truncate -s "$GIB5" data.bin &&
                printf 'MARK' | dd of=data.bin bs=1 seek=$((GIB5 - 65536 - 4)) conv=notrunc status=none ;;
      *)        echo "bad setup $1"; return 1 ;;
   esac
}

check_contents()
{
   local mode=$1 size=$2
   case "$mode" in
      -) ;;
      empty)  [ -s data.bin ] && fail "file is not empty" ;;
      prefix) cmp -s <(head -c "$size" "$orig") data.bin || fail "contents are not the first $size sample bytes" ;;
      grown:*)
         local extra=${mode#grown:}
         cmp -s <(cat "$orig"; head -c "$extra" /dev/zero) data.bin || fail "contents are not the sample bytes plus $extra zero bytes" ;;
      mark)   [ "$(tail -c 4 data.bin)" = "MARK" ] || fail "file does not end with the marker" ;;
      *)      fail "bad contents mode $mode" ;;
   esac
}

while IFS='|' read -r name setup args want_rc want_out want_size want_contents; do
   [ -n "$name" ] || continue
   if [ "$setup" = readonly ] && [ "$(id -u)" = 0 ]; then
      echo "skip [$name]: root may write any file"
      continue
   fi
   total=$((total + 1))
   dir="$work/case$total"
   mkdir "$dir"
   (
      failures=0
      cd "$dir" || exit 1
      setup_case "$setup" || exit 1

      argv=()
      if [ "$args" != "-" ]; then
         IFS=';' read -r -a parts <<< "$args"
         for a in "${parts[@]}"; do
            if [ "$a" = "@" ]; then argv+=(data.bin); else argv+=("$a"); fi
         done
      fi

      # A FIFO must not block the tool: bound every run.
      timeout 20 "$prog" "${argv[@]}" > out.txt 2> err.txt
      rc=$?

      [ "$want_out" = USAGE ] && want_out=$USAGE
      [ "$rc" = "$want_rc" ] || fail "exit status $rc, expected $want_rc"
      [ "$(cat out.txt)" = "$want_out" ] || fail "output [$(cat out.txt)], expected [$want_out]"
      [ "$(tail -c 1 out.txt | od -An -c | tr -d ' ')" = '\n' ] || fail "output does not end with a newline"
      [ -s err.txt ] && fail "wrote to standard error: $(cat err.txt)"
      if [ "$want_size" != "-" ]; then
         size=$(stat -c %s data.bin 2>/dev/null)
         [ "$size" = "$want_size" ] || fail "size $size, expected $want_size"
      fi
      check_contents "$want_contents" "$want_size"
      exit $failures
   )
   case_failures=$?
   [ "$case_failures" = 0 ] || failures=$((failures + 1))
   # Free large sparse files at once.
   rm -rf "$dir"
done <<< "$CASES"

if [ "$failures" != 0 ]; then
   echo "tailtrim: $failures of $total cases failed"
   exit 1
fi
echo "tailtrim: all $total cases passed"
