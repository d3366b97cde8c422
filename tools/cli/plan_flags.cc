#include "tools/cli/plan_flags.h"

#include "tools/plan/quantity.h"

namespace vemra {
namespace tools {
namespace {

using QuantityParser = bool (*)(const std::string &, uint64_t *, std::string *);

uint64_t Parsed(QuantityParser parse, const std::string &option, const std::string &text) {
  uint64_t value = 0;
  std::string error;
  if (!parse(text, &value, &error)) throw CLI::ValidationError(option, error);
  return value;
}

// An option of one quantity, parsed into *value when it is given.
void AddQuantityOption(CLI::App &app, CLI::Option *plan, const std::string &name,
                       QuantityParser parse, std::optional<uint64_t> *value,
                       const std::string &description, const std::string &type) {
  app.add_option_function<std::string>(
         name, [=](const std::string &text) { *value = Parsed(parse, name, text); }, description)
      ->type_name(type)
      ->needs(plan);
}

}  // namespace

void AddPlanOptions(CLI::App &app, PlanOptions *options) {
  CLI::Option *plan = app.add_flag(
      "--plan", options->plan,
      "add the what-if bucket plan: how the estimates and sizes group into all-reduce buckets "
      "and how much communication each grouping leaves after the backward pass");
  app.add_option_function<std::string>(
         "--ranks",
         [options](const std::string &text) {
           const std::string digits =
               text.find_first_not_of("0123456789") == std::string::npos ? text : std::string();
           const unsigned long long ranks =
               digits.empty() || digits.size() > 9 ? 0 : std::stoull(digits);
           if (ranks < 2) {
             throw CLI::ValidationError("--ranks",
                                        "\"" + text +
                                            "\" is not a rank count of 2 or more: a ring "
                                            "all-reduce runs over at least two ranks");
           }
           options->ranks = static_cast<uint32_t>(ranks);
         },
         "the ranks of the ring all-reduce (at least 2)")
      ->type_name("P")
      ->needs(plan);
  AddQuantityOption(app, plan, "--latency", ParseLatency, &options->latencyNs,
                    "the latency of one ring step, with its unit: ns, us, ms or s", "TIME");
  AddQuantityOption(app, plan, "--bandwidth", ParseBandwidth, &options->bandwidth,
                    "the link bandwidth, with its unit: B/s, KB/s, MB/s, GB/s (powers of 1000) "
                    "or KiB/s, MiB/s, GiB/s",
                    "RATE");
  CLI::Option *table =
      app.add_option("--comm-table", options->commTable,
                     "measured all-reduce times instead of the ring model, a CSV file "
                     "with the columns bytes and time_us (or time_ns, time_ms), one row per "
                     "message size, fitted to a + b * bytes")
          ->type_name("FILE")
          ->needs(plan);
  app.add_option_function<std::vector<std::string>>(
         "--bucket-cap",
         [options](const std::vector<std::string> &texts) {
           for (const std::string &text : texts) {
             options->caps.push_back(Parsed(ParseBucketCap, "--bucket-cap", text));
           }
         },
         "a bucket closes once it holds this size (repeatable; B, KB, MB, GB, KiB, MiB, "
         "GiB; default 25MiB)")
      ->type_name("SIZE")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->needs(plan);
  AddQuantityOption(app, plan, "--first-bucket", ParseBucketCap, &options->firstBucket,
                    "the first bucket's limit of the ddp_ plans of a PyTorch run (DDP's own is "
                    "1MiB, whatever the cap; B, KB, MB, GB, KiB, MiB, GiB)",
                    "SIZE");
  app.add_option("--plan-trace", options->trace,
                 "also write the estimated backward pass and every plan's buckets as a "
                 "trace (trace event JSON) to FILE")
      ->type_name("FILE")
      ->needs(plan)
      ->check(CLI::Validator(
          [](std::string &text) { return text.empty() ? "the file name is empty" : ""; }, ""));
  table->excludes("--latency")->excludes("--bandwidth");
}

}  // namespace tools
}  // namespace vemra
