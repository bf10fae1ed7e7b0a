#!/usr/bin/env bash
# The engine's library exports its entry points and nothing else.
set -euo pipefail

symbols=$(nm --dynamic --defined-only --demangle "$1" | cut -d' ' -f3-)
for name in CreateAcceleratorImpl CreateLODNodeCache IsNUVPCAcceleratorLibrary; do
  grep -qx "$name" <<<"$symbols" || { echo "not exported: $name"; exit 1; }
done
public='^(CreateAcceleratorImpl|CreateLODNodeCache|IsNUVPCAcceleratorLibrary)$'
public+='|^((vtable|typeinfo|typeinfo name) for )?nuvpc::NUVPCOrientedSampleDispatcher(::|$)'
if grep -vE "$public" <<<"$symbols"; then
  echo "the names above are exported, and are not public"
  exit 1
fi
