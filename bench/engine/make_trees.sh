#!/usr/bin/env bash
# Generates the simulate benchmark's trees under a folder:
#   <folder>/origin  FILES files of 1-8 KiB in about FOLDERS folders (two levels)
#   <folder>/target  a copy of origin where 1% of the files are older than the origin's
#                    (origin newer), 1% are missing and 1% more exist only in the target.
# Usage: make_trees.sh <folder> [files (100000)] [folders (2000)] [sizes (normal)]
#   sizes "tiny": 0-63 bytes and only every 8th file non-empty, so that a million files take
#   well under a gigabyte of blocks (the scan never reads contents).
# Everything is written with shell builtins, so 100,000 files take seconds, not minutes.
set -euo pipefail

root=${1:?usage: make_trees.sh <folder> [files] [folders]}
files=${2:-100000}
folders=${3:-2000}
sizes=${4:-normal}
case $sizes in normal|tiny) ;; *) echo "sizes: normal or tiny" >&2; exit 2 ;; esac

top=$(( folders / 50 ))
(( top < 1 )) && top=1
per_top=$(( (folders + top - 1) / top ))
per_folder=$(( (files + folders - 1) / folders ))

origin="$root/origin"
target="$root/target"
rm -rf "$origin" "$target"
mkdir -p "$origin"

pad=$(printf '%*s' 8192 '')
made=0
for (( t = 0; t < top && made < files; t++ )); do
  for (( s = 0; s < per_top && made < files; s++ )); do
    printf -v dir '%s/d%03d/s%03d' "$origin" "$t" "$s"
    mkdir -p "$dir"
    for (( f = 0; f < per_folder && made < files; f++ )); do
      if [[ $sizes == tiny ]]; then
        size=$(( made % 8 == 0 ? 1 + (made * 7919) % 63 : 0 ))
      else
        size=$(( 1024 + (made * 7919) % 7169 ))
      fi
      printf -v name 'file_%06d.dat' "$made"
      printf '%s' "${pad:0:size}" > "$dir/$name"
      made=$(( made + 1 ))
    done
  done
done

# Same content and times in the target.
cp -a "$origin" "$target"

# Every 100th file: origin changed after the copy; every 100th (offset 50): gone from the
# target; and one target-only file per 100 origin files.
now=$(date +%s)
find "$origin" -type f -name 'file_*00.dat' -print0 | xargs -0 touch -m -d "@$(( now + 3600 ))"
find "$target" -type f -name 'file_*50.dat' -print0 | xargs -0 rm -f
i=0
while IFS= read -r -d '' f; do
  printf '%s' "${pad:0:2048}" > "${f%.dat}.extra"
  i=$(( i + 1 ))
done < <(find "$target" -type f -name 'file_*25.dat' -print0)

echo "origin: $(find "$origin" -type f | wc -l) files in $(find "$origin" -type d | wc -l) folders"
echo "target: $(find "$target" -type f | wc -l) files in $(find "$target" -type d | wc -l) folders"
