#!/usr/bin/env bash
# Checks the core's layering: every #include of a file in src/<folder>/ names its
# own folder, a folder that <folder>/DEPS lists, or a header outside the project;
# a guarded library's headers only where DEPS lists them too. With a README, the
# "Uses" of its Layout line for each folder must name the same folders as DEPS.
#
#   check_includes.sh <src dir> [README.md]
#
# Prints one line per breach (file:line and what it includes) and fails if any.
set -euo pipefail
src=${1:?usage: check_includes.sh <src dir> [README.md]}
readme=${2:-}

# Third-party headers that only the folders naming them may include.
guarded='asio|nlohmann|quickjs|gtk|gdk|gdk-pixbuf|glib|gio|webkit2|jsc|libsoup|brotli|openssl|uuid'

breaches=0
breach() {
  echo "$1"
  breaches=$((breaches + 1))
}

# The entries of a DEPS file, one per line, without comments and blank lines.
deps_entries() {
  sed -e 's/#.*//' -e 's/[[:space:]]*$//' -e 's/^[[:space:]]*//' "$1" | grep -v '^$' || true
}

# Words (one per line or separated by spaces) sorted, on one line.
sorted_words() {
  tr -s ' ' '\n' | { grep -v '^$' || true; } | sort | paste -sd' ' -
}

declare -A folder_deps
for dir in "$src"/*/; do
  folder=$(basename "$dir")
  if [[ ! -f $dir/DEPS ]]; then
    breach "src/$folder/ has no DEPS file saying what it may include"
    continue
  fi
  entries=$(deps_entries "$dir/DEPS")
  folder_deps[$folder]=$({ grep -v '^[<"]' <<<"$entries" || true; } | sorted_words)
  for dep in ${folder_deps[$folder]}; do
    [[ -d $src/$dep ]] || breach "src/$folder/DEPS: names $dep/, which is not a folder of src/"
  done

  for file in "$dir"*; do
    [[ -f $file && $file != */DEPS && $file != */CMakeLists.txt ]] || continue
    rel=src/$folder/$(basename "$file")
    while IFS=: read -r line text; do
      if [[ $text =~ \#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]]; then
        target=${BASH_REMATCH[1]}
        if [[ $target == */* ]]; then
          top=${target%%/*}
          [[ $top == "$folder" ]] && continue
          [[ " ${folder_deps[$folder]} " == *" $top "* ]] && continue
          breach "$rel:$line: includes \"$target\", but src/$folder/DEPS does not allow $top/"
        else
          [[ -f $dir/$target ]] && continue
          grep -qxF "\"$target\"" <<<"$entries" && continue
          breach "$rel:$line: includes \"$target\", which is neither in src/$folder/ nor listed in its DEPS"
        fi
      elif [[ $text =~ \#[[:space:]]*include[[:space:]]*\<([^\>]+)\> ]]; then
        target=${BASH_REMATCH[1]}
        [[ $target =~ ^($guarded)([/.-]|$) ]] || continue
        allowed=0
        while read -r entry; do
          [[ $entry == \<* ]] || continue
          prefix=${entry#<}
          prefix=${prefix%>}
          [[ $target == "$prefix"* ]] && allowed=1 && break
        done <<<"$entries"
        ((allowed)) && continue
        breach "$rel:$line: includes <$target>, but src/$folder/DEPS does not allow it"
      fi
    done < <(grep -n '^[[:space:]]*#[[:space:]]*include' "$file" || true)
  done
done

# The README's Layout: one bullet per folder, "- `src/<folder>/`: ... Uses `a/`,
# `b/` ...". The folders after "Uses" are what the folder may include.
if [[ -n $readme ]]; then
  declare -A readme_uses
  while IFS=$'\t' read -r folder uses; do
    readme_uses[$folder]=$uses
  done < <(awk '
    /^## / { in_layout = ($0 == "## Layout"); next }
    !in_layout { next }
    /^- `src\/[a-z_]+\/`/ { flush(); match($0, /src\/[a-z_]+\//); folder = substr($0, RSTART + 4, RLENGTH - 5); text = $0; next }
    /^- / { flush(); next }
    folder != "" { text = text " " $0 }
    END { flush() }
    function flush(   rest, uses) {
      if (folder == "") return
      uses = ""
      if (match(text, /Uses .*/)) {
        rest = substr(text, RSTART)
        sub(/[.;].*/, "", rest)
        while (match(rest, /`[a-z_]+\/`/)) {
          uses = uses substr(rest, RSTART + 1, RLENGTH - 3) "\n"
          rest = substr(rest, RSTART + RLENGTH)
        }
      }
      gsub(/\n$/, "", uses)
      gsub(/\n/, " ", uses)
      printf "%s\t%s\n", folder, uses
      folder = ""
    }' "$readme")
  for folder in $(printf "%s\n" "${!folder_deps[@]}" | sort); do
    if [[ -z ${readme_uses[$folder]+set} ]]; then
      breach "$readme: its Layout has no line for src/$folder/"
      continue
    fi
    said=$(sorted_words <<<"${readme_uses[$folder]}")
    [[ $said == "${folder_deps[$folder]}" ]] ||
      breach "$readme: the Layout line of src/$folder/ uses ${said:-nothing}, but its DEPS allows ${folder_deps[$folder]:-nothing}"
  done
fi

if ((breaches)); then
  echo "$breaches layering breach(es)"
  exit 1
fi
echo "Every include keeps to its folder's DEPS"
