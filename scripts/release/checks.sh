# Sourced by release.sh: what the handheld can run. Its stock firmware has glibc 2.35
# and nothing else this program could rely on, so the executable may reference no
# glibc symbol version above that and need no shared library but the C library's.

glibc_limit=2.35

# The glibc symbol versions FILE references, lowest first.
glibc_versions() {
  "$objdump" -T "$1" | grep -o 'GLIBC_[0-9][0-9.]*' | sed 's/^GLIBC_//' | sort -uV
}

highest_glibc() { glibc_versions "$1" | tail -n 1; }

# Fails, naming the symbols, when FILE references a glibc version above the limit.
check_glibc() {
  local file=$1 newer
  newer=$(glibc_versions "$file" | while read -r v; do
    [[ "$(printf '%s\n%s\n' "$v" "$glibc_limit" | sort -V | tail -n 1)" == "$glibc_limit" ]] || echo "$v"
  done)
  if [[ -n "$newer" ]]; then
    echo "check: $file needs glibc newer than $glibc_limit:" >&2
    for v in $newer; do
      "$objdump" -T "$file" | grep -F "(GLIBC_$v)" | awk '{print "  " $NF "@GLIBC_'"$v"'"}' >&2
    done
    return 1
  fi
}

needed_libraries() { "$objdump" -p "$1" | awk '$1 == "NEEDED" {print $2}'; }

# Fails when FILE needs a shared library other than the C library's.
check_needed() {
  local file=$1 bad=()
  for lib in $(needed_libraries "$file"); do
    case "$lib" in
      libc.so.6 | libm.so.6 | libdl.so.2 | libpthread.so.0 | ld-linux-aarch64.so.1 | ld-linux-x86-64.so.2) ;;
      *) bad+=("$lib") ;;
    esac
  done
  if ((${#bad[@]})); then
    echo "check: $file needs ${bad[*]} (only the C library's may be needed)" >&2
    return 1
  fi
}

# The checks must be known to bite: a program that takes arc4random (glibc 2.36) and
# one that needs a library of its own are each refused.
prove_checks_bite() {
  local dir
  dir=$(mktemp -d)
  trap 'rm -rf "$dir"' RETURN
  cat >"$dir/newer.c" <<'EOF'
#include <stdio.h>
#include <stdlib.h>
int main(void) { printf("%u\n", arc4random()); return 0; }
EOF
  cat >"$dir/extra.c" <<'EOF'
int extra(void) { return 1; }
EOF
  cat >"$dir/needs.c" <<'EOF'
int extra(void);
int main(void) { return extra(); }
EOF
  "$cc" -O2 -o "$dir/newer" "$dir/newer.c"
  "$cc" -O2 -shared -fPIC -o "$dir/libextra.so" "$dir/extra.c"
  "$cc" -O2 -o "$dir/needs" "$dir/needs.c" -L"$dir" -lextra
  if check_glibc "$dir/newer" 2>"$dir/glibc.err"; then
    die "the glibc check let a program through that takes arc4random@GLIBC_2.36"
  fi
  grep -q 'arc4random@GLIBC_2.36' "$dir/glibc.err" || die "the glibc check did not name arc4random: $(cat "$dir/glibc.err")"
  if check_needed "$dir/needs" 2>"$dir/needed.err"; then
    die "the NEEDED check let a program through that needs libextra.so"
  fi
  grep -q 'libextra.so' "$dir/needed.err" || die "the NEEDED check did not name libextra.so: $(cat "$dir/needed.err")"
  check_needed "$dir/newer" || die "the NEEDED check refused a program that needs only libc"
  say "the checks bite: $(head -n 2 "$dir/glibc.err" | tail -n 1 | sed 's/^ *//') and $(sed 's/.* needs //; s/ (.*//' "$dir/needed.err") are refused"
}
