"""Prints build/bench-ddp/results.json as the Markdown table of bench/README.md."""

import json
import sys


def ms(ns):
    return f"{ns / 1e6:.1f}"


def main(path):
    with open(path) as f:
        results = json.load(f)
    for w in results["workloads"]:
        rec = w["recommendation"]
        print(f"**{w['name']}** ({w['model']}, batch {w['batch']}: {w['regime']}); "
              f"recommended bucket_cap_mb={rec['bucket_cap_mb']} "
              f"(within error: {str(rec['within_error']).lower()}, predicted saving "
              f"{ms(rec['predicted_step_saving'])} ms, error {ms(rec['error'])} ms)")
        cal = w.get("recommendation_calibrated")
        if cal:
            print(f"calibrated: bucket_cap_mb={cal['bucket_cap_mb']} (within error: "
                  f"{str(cal['within_error']).lower()}, predicted saving "
                  f"{ms(cal['predicted_step_saving'])} ms, error {ms(cal['error'])} ms)")
        print()
        print("| cap (MiB) | exposed predicted | predicted, calibrated | exposed measured "
              "(spread) | step predicted | predicted, calibrated | step measured (spread) |")
        print("|---|---|---|---|---|---|---|")
        for cap in w["caps_mb"]:
            key = str(cap)
            m = w["measured"][key]
            p = w["predicted"].get(key, {})
            c = w["predicted_calibrated"].get(key, {})
            def cell(d, k):
                return ms(d[k]) if d.get(k) else "-"
            print(f"| {cap} | {cell(p, 'exposed')} | {cell(c, 'exposed')} | "
                  f"{ms(m['exposed'])} (±{ms(m['exposed_spread'])}) | {cell(p, 'step')} | "
                  f"{cell(c, 'step')} | {ms(m['step'])} (±{ms(m['spread'])}) |")
        print()
        for label, key in (("from the 25 MiB profile", "targets"),
                           ("calibrated", "targets_calibrated"),
                           ("of each cap's own first-round profile (the noise floor)", "floor")):
            if key not in w:
                continue
            met = sum(t["met"] for t in w[key])
            print(f"Targets {label}: {met} of {len(w[key])} met.")
            for t in w[key]:
                if not t["met"]:
                    print(f"- missed: {t['target']}")
            print()


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "build/bench-ddp/results.json")
