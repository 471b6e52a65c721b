#!/usr/bin/env bash
# Drawing each shipped screen headless, 1000 frames of 600x400: through the
# widget kit, against a plain cairo loop drawing the same images and texts in
# the same run. Reports ms per frame of each and the ratio kit / plain cairo.
set -euo pipefail
build="${ZN_BUILD_DIR:-$PWD/build/dev}"
bench="$build/bench/ui_render_bench"
bundle="$build/apps/Zentrove-Setup.app"
[ -x "$bench" ] || { echo "ui_render: $bench not built"; exit 1; }
[ -d "$bundle" ] || { echo "ui_render: $bundle not built"; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$bench" "$bundle" --benchmark_format=json --benchmark_repetitions="${ZN_UI_RENDER_BENCH_ROUNDS:-3}" \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=false >"$dir/result.json"
awk '
    /"name":/ { name = $2; gsub(/[",]/, "", name) }
    /"error_message":/ { print "ui_render: " name " failed: " $0; failed = 1 }
    BEGIN { split("bootstrap language splash interstitial install error", screens, " ") }
    /"real_time":/ {
        t = $2 + 0; split(name, parts, "/"); kind = parts[1]; label = screens[parts[2] + 1]; key = kind SUBSEP label
        if (!(key in best) || t < best[key]) best[key] = t
        if (!(label in seen)) { seen[label] = 1; order[++n] = label }
    }
    END {
        if (failed) exit 1
        for (i = 1; i <= n; i++) {
            s = order[i]; kit = best["BM_Kit" SUBSEP s]; plain = best["BM_Cairo" SUBSEP s]
            if (kit == "" || plain == "") { print "ui_render: missing " s " result"; exit 1 }
            printf "ui_render %-12s kit %.3f ms/frame, plain cairo %.3f ms/frame, ratio %.2f\n", s, kit, plain, kit / plain
        }
    }' "$dir/result.json"
