// vemra_tune._core: the tool's run for Python. The package vemra_tune
// (vemra_tune/__init__.py) turns keyword arguments into the run's options
// and its JSON document into Python objects.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "python/embedded_run.h"
#include "src/input_rules.h"
#include "tools/inputs/pytorch_rules.h"

namespace py = pybind11;

namespace {

// The name of the events that mark a gradient's ready moment in a PyTorch
// trace: the prefix, then the parameter's name.
using vemra::rules::pytorch::kGradReadyPrefix;

py::tuple Run(const std::vector<std::string> &args) {
  std::string document;
  int status = 0;
  {
    py::gil_scoped_release release;
    status = vemra::python::RunEmbedded(args, &document);
  }
  return py::make_tuple(status,
                        document.empty() ? py::object(py::none()) : py::object(py::str(document)));
}

py::list Options() {
  py::list table;
  for (const vemra::python::ToolOption &option : vemra::python::ToolOptions()) {
    py::dict entry;
    entry["name"] = option.name;
    entry["takes_value"] = option.takes_value;
    entry["repeatable"] = option.repeatable;
    entry["kind"] = option.kind;
    entry["help"] = option.help;
    table.append(entry);
  }
  return table;
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "The vemra-tune run in this process (use the package vemra_tune).";
  m.attr("__version__") = VEMRA_VERSION;
  m.attr("_ready_marker_prefix") = kGradReadyPrefix;
  m.attr("_pytorch_model_name") = vemra::rules::pytorch::kModelName;
  py::list headers;
  for (const char *header : vemra::rules::kSummaryHeaders) headers.append(header);
  m.attr("_summary_headers") = headers;
  m.attr("_summary_file_name") = vemra::rules::kSummaryFileName;
  m.attr("_min_loops") = vemra::rules::kMinLoops;
  m.def("_run", &Run, py::arg("args"),
        "Runs vemra-tune with the command-line arguments `args` (without the program's "
        "name) and --json; returns (exit status, JSON document or None). The GIL is "
        "released while it runs.");
  m.def("_options", &Options,
        "The command line's options: dicts of name, takes_value, repeatable, kind, help.");
}
