#include "tools/run/run.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "src/globals.h"
#include "src/input_rules.h"
#include "src/profiling_analysis.h"
#include "src/tuning_driver.h"
#include "tools/base/files.h"
#include "tools/base/process.h"
#include "tools/checks/bank.h"
#include "tools/checks/checks.h"
#include "tools/checks/page_check.h"
#include "tools/checks/summary_check.h"
#include "tools/inputs/profile_input.h"
#include "tools/inputs/pytorch_trace.h"
#include "tools/inputs/rank_summary.h"
#include "tools/plan/ddp_buckets.h"
#include "tools/plan/learned_comm.h"
#include "tools/report/diagnosis.h"
#include "tools/report/html.h"
#include "tools/report/json.h"
#include "tools/report/model.h"
#include "tools/report/plan_report.h"
#include "tools/report/plan_trace.h"
#include "tools/report/pytorch_report.h"
#include "tools/report/rank_summary_out.h"
#include "tools/report/stats.h"
#include "tools/report/table.h"
#include "tools/report/terminal.h"
#include "tools/run/history.h"
#include "tools/run/history_run.h"
#include "tools/run/log_relay.h"
#include "tools/run/ranks.h"
#include "vemra/gradient_split_tune.h"

namespace vemra {
namespace tools {
namespace {

TableOptions TableOptionsOf(const RunOptions &options) {
  TableOptions table;
  table.terminal = DetectTerminal(options.color == "always"  ? ColorChoice::kAlways
                                  : options.color == "never" ? ColorChoice::kNever
                                                             : ColorChoice::kAuto);
  table.columns = options.columns;
  table.tsv = options.tsv;
  return table;
}

class Run {
 public:
  explicit Run(const RunOptions &options) : options_(options) {}

  // Runs once per process.
  int Execute() {
    // A large profile holds tens of millions of tasks. They are never taken
    // apart one by one: the process ends with them, and the system reclaims
    // their memory at once.
    static Profile *const kept = new Profile;
    Profile &profile = *kept;
    Diagnosis diagnosis;
    if (!options_.rank_summary_out.empty()) return WriteSummary(&profile);
    const std::pair<const std::string *, const char *> outputs[] = {
        {&options_.html, "the report page"}, {&options_.plan.trace, "the plan trace"}};
    for (const auto &[path, what] : outputs) {
      if (!path->empty() && !CheckOutputPath(*path, what, &diagnosis)) return Fail(diagnosis);
    }
    if (!ReadProfiles(&profile, &diagnosis)) return Fail(diagnosis);
    FillReportFromProfile(profile);
    if (!ReadLearningProfiles(&diagnosis)) return Fail(diagnosis);
    if (!options_.write_summary.empty() && !WriteTraceSummary(profile, &diagnosis)) {
      return Fail(diagnosis);
    }
    std::string work_dir = options_.work_dir;
    if (work_dir.empty() && !TraceSummary(profile, &work_dir, &diagnosis)) return Fail(diagnosis);
    // Without a work directory there is no summary to join with.
    if (work_dir.empty()) return EstimateWithoutSizes(profile);

    SummaryInput summary;
    if (!CheckSummary(work_dir, report_.modelName, GradientNames(profile), &summary, &diagnosis) ||
        !MendedCopy(summary, &work_dir, &diagnosis)) {
      return Fail(diagnosis);
    }
    for (const std::string &note : summary.notes) {
      report_.notes.push_back(note);
      if (!options_.quiet) PrintNote(note);
    }
    if (options_.estimate_only) return Estimate(profile, work_dir);

    BankLocation bank;
    {
      // Asked here for the checks; the tuning asks again and logs.
      LogMute mute;
      if (!CheckSocVersion(&report_.socVersion, &diagnosis) ||
          !LocateBank(options_.tune_bank_given, &bank, &diagnosis)) {
        return Fail(diagnosis);
      }
    }
    if (!CheckBank(bank, options_.entries, &diagnosis)) return Fail(diagnosis);
    return Tune(profile, work_dir, bank);
  }

 private:
  static std::string Source(const std::string &path) {
    return path == "-" ? "standard input" : path;
  }

  // Reads and checks the profile `path`; its source becomes profile_source_.
  bool ReadProfile(const std::string &path, Profile *profile, Diagnosis *diagnosis) {
    profile_source_ = Source(path);
    ProfileError error;
    bool read;
    // The tuning reads only the redirect tasks of the profile, unless its
    // debug lines list every task.
    InputOptions input = options_.input;
    if (!platform::LogLevelEnabled(platform::kLogDebug)) input.onlyOpType = g_tensorRedirect;
    try {
      read = ReadProfileInput(path, input, profile, &error);
    } catch (const std::bad_alloc &) {
      *profile = Profile();
      *diagnosis = MakeDiagnosis(
          kExitUsage, "profile_too_large", profile_source_,
          "the profile " + profile_source_ +
              " does not fit in the memory this process may use; nothing was written.\n" +
              kMemoryAdvice);
      return false;
    }
    if (!read && error.kind == ProfileError::Kind::kUsage) {
      *diagnosis = UsageDiagnosis(error.Message());
      return false;
    }
    if (!read && error.kind == ProfileError::Kind::kTooLarge) {
      *diagnosis = MakeDiagnosis(kExitUsage, "profile_too_large", profile_source_,
                                 "the profile " + error.Message() + ".\nNothing was written.");
      return false;
    }
    if (!read) {
      *diagnosis = Diagnosis();
      diagnosis->status = kExitUsage;
      diagnosis->error = "profile_unreadable";
      diagnosis->file = profile_source_;
      diagnosis->message = "bad profile: " + error.Message();
      if (!error.hint.empty()) {
        diagnosis->message += "\n" + error.hint;
        diagnosis->details["hint"] = error.hint;
      }
      if (error.line != 0) diagnosis->details["line"] = error.line;
      if (error.column != 0) diagnosis->details["column"] = error.column;
      diagnosis->details["reason"] = error.what;
      return false;
    }
    PrintNotes(*profile);
    if (CheckProfile(*profile, profile_source_, diagnosis)) return true;
    ExplainNoRedirectInTrace(*profile, profile_source_, options_.input.redirect, diagnosis);
    return false;
  }

  // The reader's notes on the profile from profile_source_.
  void PrintNotes(const Profile &profile) {
    for (const std::string &note : profile.notes) {
      if (std::find(printed_notes_.begin(), printed_notes_.end(), note) != printed_notes_.end()) {
        continue;
      }
      printed_notes_.push_back(note);
      PrintNote(profile_source_ + ": " + note);
    }
  }

  // Reads and checks the rank summary `path` as the profile it stands for;
  // its path becomes profile_source_.
  bool ReadSummary(const std::string &path, RankSummary *summary, Diagnosis *diagnosis) {
    std::string why;
    if (ReadRankSummary(path, summary, &why)) return true;
    *diagnosis =
        MakeDiagnosis(kExitUsage, "rank_summary_unreadable", Source(path),
                      "bad rank summary: " + Source(path) + ": " + why + ".\nNothing was written.");
    diagnosis->details["reason"] = why;
    return false;
  }

  // Reads and checks the rank `input`, a profile or the profile its summary
  // stands for (`read`: the summary when it was read already); its path
  // becomes profile_source_.
  bool ReadRank(const RankInput &input, Profile *profile, Diagnosis *diagnosis,
                RankSummary *read = nullptr) {
    if (!input.summary) return ReadProfile(input.path, profile, diagnosis);
    RankSummary summary;
    if (read == nullptr && !ReadSummary(input.path, &summary, diagnosis)) return false;
    ProfileOfSummary(read != nullptr ? *read : summary, profile);
    if (read != nullptr) *read = RankSummary();
    profile_source_ = Source(input.path);
    KeepLoops(options_.input.loops, profile);
    PrintNotes(*profile);
    return CheckProfile(*profile, profile_source_, diagnosis);
  }

  // The ranks' labels: --rank-label's, else those of the summaries (read
  // into *summaries), empty for a rank without one; none when no rank has
  // one.
  bool RankLabels(std::vector<std::string> *labels, std::vector<RankSummary> *summaries,
                  std::vector<bool> *read, Diagnosis *diagnosis) {
    const std::vector<RankInput> &inputs = options_.ranks;
    *labels = options_.rank_labels;
    if (!labels->empty() || inputs.size() < 2) return true;
    summaries->resize(inputs.size());
    read->assign(inputs.size(), false);
    bool labelled = false;
    for (size_t r = 0; r < inputs.size(); ++r) {
      if (!inputs[r].summary) continue;
      if (!ReadSummary(inputs[r].path, &(*summaries)[r], diagnosis)) return false;
      (*read)[r] = true;
      labelled = labelled || !(*summaries)[r].label.empty();
    }
    if (!labelled) return true;
    for (size_t r = 0; r < inputs.size(); ++r) {
      labels->push_back((*read)[r] ? (*summaries)[r].label : std::string());
    }
    return true;
  }

  // One profile (or summary) per rank: each is analysed alone, and the rank
  // --tune-from chooses (the slowest by default) is the one the run goes on
  // with.
  bool ReadProfiles(Profile *profile, Diagnosis *diagnosis) {
    const std::vector<RankInput> &inputs = options_.ranks;
    std::vector<std::string> labels;
    std::vector<RankSummary> summaries;
    std::vector<bool> read;
    if (!RankLabels(&labels, &summaries, &read, diagnosis)) return false;
    RankRun ranks(labels, options_.tune_from);
    if (!ranks.Prepare(inputs.size(), diagnosis)) return false;
    if (inputs.size() == 1) return ReadRank(inputs[0], profile, diagnosis);
    // The command line takes standard input for one rank at most; it cannot
    // be read again once the choice is made.
    for (size_t r = 0; r < inputs.size(); ++r) {
      if (inputs[r].path == "-") ranks.KeepProfileOf(r);
    }
    for (size_t r = 0; r < inputs.size(); ++r) {
      Profile rank;
      if (!ReadRank(inputs[r], &rank, diagnosis,
                    r < read.size() && read[r] ? &summaries[r] : nullptr)) {
        return false;
      }
      // The report shows what these analyses found; the tuning of the
      // chosen rank writes the lines a run of one profile writes. When the
      // library refuses a rank, its lines say why.
      rank_timelines_.emplace_back();
      if (rank.pytorch && !rank.pytorch->comm.empty()) {
        rank_timelines_.back() =
            RankTimeline{KeptLoops(rank.pytorch->comm, rank.loopNumbers),
                         rank.pytorch->ReadyEndsOf(rank.loopNumbers), rank.loopNumbers};
      }
      LogHold hold;
      if (!ranks.Add(profile_source_, &rank, diagnosis)) {
        if (diagnosis->error == "library_refused") hold.Release();
        return false;
      }
    }
    if (!ranks.CheckTogether(diagnosis)) return false;
    const size_t tuned = ranks.TunedRank(options_.straggler_threshold);
    if (Profile *kept = ranks.Kept(tuned)) {
      *profile = std::move(*kept);
    } else if (!ReadAgain(inputs[tuned], ranks.analyses()[tuned], profile, diagnosis)) {
      return false;
    }
    profile_source_ = Source(inputs[tuned].path);
    ranks.FillReport(options_.straggler_threshold, &report_);
    for (size_t r = 0; r < report_.ranks.size() && r < rank_timelines_.size(); ++r) {
      if (rank_timelines_[r]) report_.ranks[r].measured = rank_timelines_[r]->comm;
    }
    return true;
  }

  // --rank-summary-out: the profile read and checked as for a tuning, its
  // summary written; no work directory, bank or SoC is asked for.
  int WriteSummary(Profile *profile) {
    const std::string &path = options_.profiles[0];
    Diagnosis diagnosis;
    if (!ReadProfile(path, profile, &diagnosis)) return Fail(diagnosis);
    RankSummary summary;
    if (SummarizeProfile(*profile, &summary) != TUNE_OK) {
      diagnosis = MakeDiagnosis(kExitMismatch, "library_refused", profile_source_,
                                "the library refused the profile " + profile_source_ +
                                    "; its lines above say why.\nNothing was written.");
      return Fail(diagnosis);
    }
    summary.toolVersion = VEMRA_VERSION;
    summary.source.name = profile_source_;
    if (!options_.rank_labels.empty()) summary.label = options_.rank_labels[0];
    std::string bytes, why;
    if (path != "-" && !DescribeSource(path, options_.input.threads, &summary.source, &why)) {
      return Fail(MakeDiagnosis(kExitMissing, "profile_unreadable", profile_source_,
                                "cannot read the profile " + profile_source_ +
                                    " again to hash it: " + why + ".\nNothing was written."));
    }
    if (!RankSummaryFile(options_.rank_summary_out, summary, &bytes, &why)) {
      why = "cannot write the rank summary " + options_.rank_summary_out + ": " + why;
    }
    if (!why.empty() || !WriteOutputFile(options_.rank_summary_out, bytes, "rank summary", &why)) {
      return Fail(MakeDiagnosis(kExitMissing, "rank_summary_not_written", options_.rank_summary_out,
                                why + ".\nA file that was there keeps its content."));
    }
    const std::string shape = std::to_string(summary.loopNumbers.size()) + " loops x " +
                              std::to_string(summary.opNames.size()) + " gradients";
    if (options_.json) {
      Json document;
      document["schema"] = kReportSchema;
      document["ok"] = true;
      document["exit_status"] = kExitOk;
      document["tool_version"] = summary.toolVersion;
      document["mode"] = "rank_summary";
      document["profile"] = profile_source_;
      document["rank_summary"] = options_.rank_summary_out;
      document["model_name"] = summary.modelName;
      document["loop_numbers"] = summary.loopNumbers;
      document["gradients"] = summary.opNames.size();
      PrintJsonDocument(document, options_.json_sink);
    } else {
      std::printf("rank summary of %s (model %s, %s) written to %s\n", profile_source_.c_str(),
                  summary.modelName.c_str(), shape.c_str(), options_.rank_summary_out.c_str());
    }
    return kExitOk;
  }

  // The profile of a rank chosen once every rank was read: read again, and
  // it must be the one analysed.
  bool ReadAgain(const RankInput &input, const RankAnalysis &analysis, Profile *profile,
                 Diagnosis *diagnosis) {
    if (!ReadRank(input, profile, diagnosis)) return false;
    std::vector<BPTimeInfo> times;
    {
      LogMute mute;
      GetBPTimeFromProfiling(TasksOf(*profile), times, nullptr);
    }
    bool same = times.size() == analysis.times.size();
    for (size_t j = 0; same && j < times.size(); ++j) {
      same = times[j].opName == analysis.times[j].opName && times[j].time == analysis.times[j].time;
    }
    if (same) return true;
    *diagnosis = MakeDiagnosis(kExitMismatch, "profile_changed", profile_source_,
                               "the profile " + profile_source_ +
                                   " changed while the run read it.\nNothing was written; run "
                                   "again once it is complete.");
    return false;
  }

  void FillReportFromProfile(const Profile &profile) {
    report_.mode = options_.estimate_only ? RunMode::kEstimateOnly
                   : options_.dry_run     ? RunMode::kDryRun
                                          : RunMode::kTuned;
    report_.toolVersion = VEMRA_VERSION;
    report_.loopNumbers = profile.loopNumbers;
    report_.timeUnit = profile.HeldIn();
    // Said of the stamps read here: a trace's, or those --time-unit names (a
    // rank summary holds nanoseconds already).
    if (profile.fromTrace || options_.input.timeUnit) report_.stampUnit = profile.writtenIn;
    report_.stampUnitGiven = options_.input.timeUnit.has_value();
    report_.skippedEvents = profile.skipped;
    for (const std::string &note : profile.notes) report_.notes.push_back(note);
    report_.retune = options_.retune;
    report_.entryNames = options_.entries;
    const LoopList &loops = profile.loops;
    if (!loops.empty() && !loops[0].empty()) report_.modelName = loops[0][0].modelName;
    if (const PytorchRun *run = profile.pytorch.get()) {
      PytorchReport pytorch;
      pytorch.loopSpan = run->loopSpan;
      pytorch.redirect = run->redirect;
      pytorch.defaults = run->defaults;
      pytorch.markers = run->markers;
      pytorch.shapes = run->shapes;
      pytorch.commNote = run->commNote;
      report_.pytorch = std::move(pytorch);
      if (!run->comm.empty()) report_.measured = KeptLoops(run->comm, profile.loopNumbers);
      ready_ends_ = run->ReadyEndsOf(profile.loopNumbers);
    }
  }

  // A plan whose model is learned from the trace: the tuned profile must
  // hold all-reduces; the --calibrate and --baseline-profile profiles are
  // read as the profile was, each checked to be a PyTorch export of as many
  // gradients.
  bool ReadLearningProfiles(Diagnosis *diagnosis) {
    const PlanOptions &plan = options_.plan;
    if (!plan.plan || plan.source != CommSource::kTrace) return true;
    if (!report_.measured || report_.measured->empty()) {
      *diagnosis = UsageDiagnosis(NoCommModelError(plan));
      return false;
    }
    const size_t gradients = ready_ends_.empty() ? 0 : ready_ends_[0].size();
    const std::string tuned_source = profile_source_;
    std::vector<std::pair<std::string, bool>> extra;
    for (const std::string &path : plan.calibrate) extra.emplace_back(path, false);
    if (!plan.baselineProfile.empty()) extra.emplace_back(plan.baselineProfile, true);
    for (const auto &[path, baseline] : extra) {
      const char *option = baseline ? "--baseline-profile" : "--calibrate";
      Profile other;
      if (!ReadProfile(path, &other, diagnosis)) return false;
      std::string why;
      const PytorchRun *run = other.pytorch.get();
      const std::vector<std::vector<uint64_t>> ends = run ? ReadyEnds(other) : ready_ends_;
      if (run == nullptr) {
        why = "is not a PyTorch profiler export";
      } else if (!baseline && run->comm.empty()) {
        why = "holds no all-reduces to learn from";
      } else if (ends.empty() || ends[0].size() != gradients) {
        why = "has " + std::to_string(ends.empty() ? 0 : ends[0].size()) +
              " gradients ready per loop, the profile " + std::to_string(gradients);
      }
      if (!why.empty()) {
        *diagnosis = UsageDiagnosis(std::string(option) + ": " + Source(path) + " " + why);
        return false;
      }
      learning_.push_back({Source(path),
                           baseline,
                           {KeptLoops(run->comm, other.loopNumbers), ends, other.loopNumbers}});
    }
    profile_source_ = tuned_source;
    return true;
  }

  // The measured loops that the profile kept (--loops, --skip-loops).
  static MeasuredComm KeptLoops(MeasuredComm comm, const std::vector<uint64_t> &kept) {
    std::vector<MeasuredLoop> loops;
    for (MeasuredLoop &loop : comm.loops) {
      if (std::find(kept.begin(), kept.end(), loop.loop) != kept.end()) {
        loops.push_back(std::move(loop));
      }
    }
    comm.loops = std::move(loops);
    return comm;
  }

  // The copy of a mended summary that the library reads in its place, in a
  // temporary directory that becomes *work_dir.
  bool MendedCopy(const SummaryInput &summary, std::string *work_dir, Diagnosis *diagnosis) {
    if (!summary.mended) return true;
    std::string why;
    const std::string directory =
        summary_copy_.Create(rules::kSummaryFileName, *summary.mended, &why);
    if (directory.empty()) {
      *diagnosis = MakeDiagnosis(kExitMissing, "temporary_copy_failed", summary.path,
                                 summary.notes[0] +
                                     ", but the copy read in its place cannot be written: " + why +
                                     ".\nSet TMPDIR to a writable directory.");
      return false;
    }
    *work_dir = directory;
    return true;
  }

  // Without a work directory, the summary a PyTorch export's sizes make,
  // in a temporary directory (*work_dir); none (*work_dir stays empty)
  // without sizes, when only an estimate is asked for.
  bool TraceSummary(const Profile &profile, std::string *work_dir, Diagnosis *diagnosis) {
    const PytorchRun *run = profile.pytorch.get();
    if (run != nullptr && run->sized()) {
      std::string why;
      *work_dir = summary_copy_.Create(rules::kSummaryFileName,
                                       PytorchSummaryCsv(*run, report_.modelName), &why);
      if (work_dir->empty()) {
        *diagnosis = MakeDiagnosis(kExitMissing, "summary_not_written", profile_source_,
                                   "cannot write the trace's gradient summary: " + why);
        return false;
      }
      report_.pytorch->sizesFromTrace = true;
      return true;
    }
    if (!options_.plan.plan) return true;
    std::string message = "--plan needs the gradient sizes of the work directory: give --work-dir";
    if (run != nullptr) message += "; " + NoShapesAdvice();
    *diagnosis = UsageDiagnosis(message);
    return false;
  }

  // --write-summary: the summary of the trace's sizes, for the user.
  bool WriteTraceSummary(const Profile &profile, Diagnosis *diagnosis) {
    const PytorchRun *run = profile.pytorch.get();
    if (run == nullptr || !run->sized()) {
      *diagnosis = UsageDiagnosis(
          "--write-summary needs the gradients' sizes from a PyTorch export; " +
          (run == nullptr ? std::string(profile_source_ + " is not one") : NoShapesAdvice()));
      return false;
    }
    std::string why;
    if (!WriteOutputFile(options_.write_summary, PytorchSummaryCsv(*run, report_.modelName),
                         "gradient summary", &why)) {
      *diagnosis = MakeDiagnosis(kExitMissing, "summary_not_written", options_.write_summary,
                                 why + ".\nA file that was there keeps its content.");
      return false;
    }
    report_.pytorch->summaryWritten = options_.write_summary;
    return true;
  }

  int Estimate(const Profile &profile, const std::string &work_path) {
    if (EstimateGradients(TasksOf(profile), work_path, &report_.outcome) != TUNE_OK) {
      return Fail(LibraryRefused());
    }
    return Succeed();
  }

  // The analysis alone: the estimates and their statistics, no sizes.
  int EstimateWithoutSizes(const Profile &profile) {
    TuneOutcome &outcome = report_.outcome;
    report_.joinSkipped = true;
    std::vector<BPTimeInfo> times;
    if (GetBPTimeFromProfiling(TasksOf(profile), times, &outcome.analysis) != TUNE_OK) {
      return Fail(LibraryRefused());
    }
    for (size_t i = 0; i < times.size(); ++i) {
      outcome.gradients.push_back(
          GradientInfo{times[i].opName, "", "", times[i].time, 0, 0, static_cast<uint32_t>(i)});
    }
    return Succeed();
  }

  int Tune(const Profile &profile, const std::string &work_path, const BankLocation &bank) {
    UpdateRequest request;
    request.dryRun = options_.dry_run;
    request.retune = options_.retune;
    request.entries = options_.entries;
    TuneOutcome &outcome = report_.outcome;
    int ret;
    // A signal during the write waits for its end: the core's replacement
    // file is never left behind.
    request.writeGuard = HoldSignals;
    // A file with nothing to change keeps its bytes.
    request.keepUnchanged = true;
    std::unique_ptr<WriteRecorder> recorder;
    if (!options_.dry_run) {
      // The inputs are hashed only for a write that happens.
      recorder = std::make_unique<WriteRecorder>(bank.path, options_.history_keep,
                                                 [this] { return TuneRecord(); });
      recorder->Attach(&request, [&outcome](const UpdateReport &update) {
        std::vector<uint64_t> time, size;
        for (const GradientInfo &info : outcome.gradients) {
          time.push_back(info.time);
          size.push_back(info.gradientSize);
        }
        return std::optional(ChangesOf(update, time, size));
      });
    }
    try {
      ret = VemraGradientFusionTune(TasksOf(profile), work_path, request, &outcome);
    } catch (const std::exception &e) {
      return Fail(NotWritten(bank, e.what()));
    }
    if (ret == TUNE_ERR_FILE && !outcome.update.failure.empty()) return WriteFailed(bank);
    if (recorder) {
      report_.journal = recorder->journal();
      report_.historyRecord = recorder->id();
      report_.historyProblem = recorder->problem();
      report_.historyNotes = recorder->notes();
      if (recorder->id() != 0) report_.revertCommand = RevertCommand(recorder->id());
      WarnJournalNotes(report_.historyNotes);
      if (!report_.historyProblem.empty()) WarnUnrecorded(report_.historyProblem);
    }
    if (outcome.update.inPlace) WarnInPlace(bank.path);
    if (ret == TUNE_ERR_FILE) return Fail(NotWritten(bank, ""));
    if (ret != TUNE_OK) return Fail(LibraryRefused());
    return Succeed();
  }

  // What the journal records of this run besides its changes.
  HistoryRecord TuneRecord() const {
    HistoryRecord record;
    record.toolVersion = VEMRA_VERSION;
    for (const RankInput &input : options_.ranks) {
      record.inputs.push_back(DescribeInput(input.summary ? "rank_summary" : "profile", input.path,
                                            options_.input.threads));
    }
    record.inputs.push_back(DescribeInput(
        "summary", options_.work_dir + "/" + rules::kSummaryFileName, options_.input.threads));
    record.loops = report_.loopNumbers;
    record.tunedRank = report_.tunedRank;
    if (report_.ranks.empty()) {
      record.tunedRankLabel =
          options_.rank_labels.empty() ? profile_source_ : options_.rank_labels[0];
    } else {
      const RankReport &rank = report_.ranks[report_.tunedRank];
      record.tunedRankLabel = rank.label.empty() ? rank.file : rank.label;
    }
    return record;
  }

  Diagnosis LibraryRefused() const {
    Diagnosis diagnosis;
    diagnosis.status = kExitMismatch;
    diagnosis.error = "library_refused";
    diagnosis.file = profile_source_;
    diagnosis.message = "the library refused the inputs (" + profile_source_ +
                        (options_.work_dir.empty() ? "" : ", " + options_.work_dir) +
                        "); its lines above say why.\nNothing was written.";
    return diagnosis;
  }

  Diagnosis NotWritten(const BankLocation &bank, const std::string &what) const {
    Diagnosis diagnosis;
    diagnosis.status = kExitMissing;
    diagnosis.error = "bank_not_written";
    diagnosis.file = bank.path;
    diagnosis.message = "the fusion library file " + bank.path + " was not tuned" +
                        (what.empty() ? std::string() : ": " + what) +
                        "; the library's lines above say why.\nThe file holds its previous "
                        "content.";
    return diagnosis;
  }

  // The file was read and patched in memory, but could not be replaced: the
  // report shows what was to change, the diagnosis why it did not.
  int WriteFailed(const BankLocation &bank) {
    const std::string &reason = report_.outcome.update.failure;
    Diagnosis diagnosis = NotWritten(bank, reason);
    diagnosis.details["reason"] = reason;
    size_t patched = 0;
    for (const EntryReport &entry : report_.outcome.update.entries) patched += entry.patched;
    diagnosis.details["entries_to_patch"] = patched;
    report_.bankError = reason;
    if (!options_.json && !options_.quiet) {
      FillStats();
      PrintTable(report_, TableOptionsOf(options_));
    }
    return Fail(diagnosis);
  }

  void FillStats() {
    report_.unsteadyCv = options_.unsteady_cv;
    report_.stats = ComputeStats(report_.outcome, report_.loopNumbers, report_.unsteadyCv);
    report_.summary = Summarize(report_.stats);
    report_.top = options_.top;
    report_.stragglerThresholdPercent = options_.straggler_threshold;
    report_.stragglerExit = options_.straggler_exit;
  }

  int Fail(const Diagnosis &diagnosis) {
    RelayHeldLines(report_.timeUnit ? TimeUnitName(*report_.timeUnit) : "");
    summary_copy_.Remove();
    PrintDiagnosis(diagnosis);
    if (options_.json) PrintJsonDiagnosis(diagnosis, options_.json_sink);
    return diagnosis.status;
  }

  int Succeed() {
    RelayHeldLines(report_.timeUnit ? TimeUnitName(*report_.timeUnit) : "");
    summary_copy_.Remove();
    FillStats();
    if (options_.plan.plan) MakePlan();
    // The page first, so that the report can say whether it was written.
    report_.page = options_.html;
    if (!report_.page.empty()) WriteHtmlReport(report_, report_.page, &report_.pageError);
    if (options_.json) {
      PrintJson(report_, options_.json_sink);
    } else if (!options_.quiet) {
      PrintTable(report_, TableOptionsOf(options_));
    }
    if (!report_.pageError.empty()) {
      // The report above stands; only the page is missing.
      const char *stood = report_.mode == RunMode::kTuned
                              ? "the fusion library file was tuned all the same"
                              : "the report above is whole";
      PrintDiagnosis(
          MakeDiagnosis(kExitMissing, "page_not_written", report_.page,
                        report_.pageError + ".\nOnly the page is missing: " + stood + "."));
    }
    if (!report_.planTraceError.empty()) {
      PrintDiagnosis(MakeDiagnosis(kExitMissing, "plan_trace_not_written", report_.planTrace,
                                   report_.planTraceError));
    }
    return report_.ExitStatus();
  }

  // The bucket plan of the tuned profile's estimates (the slowest rank's)
  // and the joined sizes, in report order; its trace when asked.
  void MakePlan() {
    std::vector<uint64_t> estimates, sizes;
    std::vector<std::string> names;
    for (const GradientInfo &info : report_.outcome.gradients) {
      estimates.push_back(info.time);
      sizes.push_back(info.gradientSize);
      names.push_back(info.opName);
    }
    PlanExtras extras;
    if (report_.pytorch) {
      // DDP's buckets, on the timeline of the ready events' ends.
      extras.ddp = true;
      extras.firstBucket = options_.plan.firstBucket.value_or(kDdpFirstBucketBytes);
      extras.ready = ReadyFromEnds(ready_ends_);
      if (!report_.joinSkipped) {
        for (const GradientInfo &info : report_.outcome.gradients) {
          extras.kinds.push_back(info.dataType);
        }
      }
      if (report_.measured) extras.measuredLayout = report_.measured->Buckets();
    } else if (options_.plan.firstBucket) {
      const std::string note =
          "--first-bucket shapes the ddp_ plans of a PyTorch export; this profile is not one, "
          "its cap_ plans have no first bucket";
      report_.notes.push_back(note);
      if (!options_.quiet) std::fprintf(stderr, "vemra-tune: note: %s\n", note.c_str());
    }
    PlanOptions plan_options = options_.plan;
    if (plan_options.source == CommSource::kTrace) {
      LearnFromTrace(sizes, extras.kinds, &plan_options);
    }
    PlanReport plan = PlanFromOptions(plan_options, estimates, sizes, extras);
    plan.stampsTakenAsNs = !report_.timeUnit;
    if (!report_.ranks.empty()) plan.rankFile = report_.ranks[report_.tunedRank].file;
    const std::string warning = PoorFitWarning(plan);
    if (!warning.empty()) PrintWarning(warning);
    report_.planTrace = options_.plan.trace;
    if (!report_.planTrace.empty()) {
      WritePlanTrace(report_.planTrace, plan, names, &report_.planTraceError);
    }
    report_.plan = std::move(plan);
  }

  // The comm model learned from the tuned profile and the --calibrate and
  // --baseline-profile ones; the plan's single line is its overlap line.
  void LearnFromTrace(const std::vector<uint64_t> &sizes, const std::vector<std::string> &kinds,
                      PlanOptions *plan) {
    // The other ranks' timelines show how late each loop's last rank was.
    const RankTimeline tuned{*report_.measured, ready_ends_, report_.loopNumbers};
    std::vector<const RankTimeline *> peers;
    for (size_t r = 0; r < rank_timelines_.size(); ++r) {
      if (r != report_.tunedRank && rank_timelines_[r]) peers.push_back(&*rank_timelines_[r]);
    }
    std::vector<ObservedRun> runs;
    runs.push_back(ObservedFromProfile(profile_source_, tuned, sizes, false, peers));
    LearnSettings settings;
    settings.traceChannels = report_.measured->channels;
    // --calibrate profiles of one run's ranks: the first given learns, beside
    // the others.
    std::vector<const RankTimeline *> calibrating;
    std::vector<const LearningProfile *> calibrate;
    for (const LearningProfile &other : learning_) {
      if (other.baseline) continue;
      calibrating.push_back(&other.timeline);
      calibrate.push_back(&other);
      settings.traceChannels = std::max(settings.traceChannels, other.timeline.comm.channels);
    }
    for (const std::vector<size_t> &group : GroupByRun(calibrating)) {
      std::vector<const RankTimeline *> others;
      for (size_t i = 1; i < group.size(); ++i) others.push_back(calibrating[group[i]]);
      const LearningProfile &first = *calibrate[group.front()];
      runs.push_back(ObservedFromProfile(first.name, first.timeline, sizes, false, others));
    }
    for (const LearningProfile &other : learning_) {
      if (other.baseline)
        runs.push_back(ObservedFromProfile(other.name, other.timeline, sizes, true));
    }
    settings.channels = plan->commChannels;
    settings.caps = plan->capsGiven ? plan->caps : DdpDefaultCaps();
    settings.firstBucket = plan->firstBucket.value_or(kDdpFirstBucketBytes);
    settings.searchFirstBucket = plan->searchFirstBucket;
    settings.kinds = kinds;
    settings.baseline = plan->baselineProfile;
    LearnedCommReport learned;
    std::string why;
    if (!LearnComm(runs, sizes, settings, &learned, &why)) {
      PrintWarning("no comm model learned from the trace: " + why);
      return;
    }
    plan->model = learned.model.overlap.model;
    report_.learned = std::move(learned);
  }

  // A --calibrate or --baseline-profile profile, as the learning needs it.
  struct LearningProfile {
    std::string name;
    bool baseline = false;
    RankTimeline timeline;
  };

  const RunOptions &options_;
  std::vector<LearningProfile> learning_;
  std::string profile_source_;
  // A PyTorch run's ready ends per loop (ReadyEnds), for the plan.
  std::vector<std::vector<uint64_t>> ready_ends_;
  // The notes printed so far: a note the ranks share is printed once.
  std::vector<std::string> printed_notes_;
  // Each rank's measured communication and ready times, in rank order.
  std::vector<std::optional<RankTimeline>> rank_timelines_;
  RunReport report_;
  TempFile summary_copy_;
};

}  // namespace

int ExecuteRun(const RunOptions &options) {
  DropHeldLines();
  if (options.history) return ListHistory(options);
  if (options.revert != 0) return RevertRecord(options);
  return Run(options).Execute();
}

}  // namespace tools
}  // namespace vemra
