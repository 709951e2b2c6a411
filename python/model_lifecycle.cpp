#include <memory>
#include <string>

#include <pybind11/pybind11.h>

#include "buffer_registry.h"
#include "errors.h"
#include "model_members.h"
#include "quenlark/accelerator.h"
#include "quenlark/model.h"
#include "quenlark/model_config.h"

namespace py = pybind11;
using quenlark::Accelerator;
using quenlark::Model;
using quenlark::ModelConfig;
using quenlark::StatusCode;

// Making, launching and disposing of a model. Everything forwards to the
// native model, with the interpreter lock held: the binding keeps no state
// and checks nothing of its own. Arguments are positional only.

namespace zkpy {

namespace {

// The created model, or the ZkRuntimeError of the status.
ModelHolder created(std::unique_ptr<Model> model, StatusCode status) {
  throwIfFailed(status);
  if (model == nullptr) throw ZkRuntimeError(StatusCode::InternalError);
  return ModelHolder(model.release());
}

}  // namespace

// The buffers are forgotten first, once the calls that use them have ended,
// so that none runs while the model lets go of its pool.
void ModelEnd::operator()(Model* model) const {
  forgetBuffersOf(model);
  delete model;
}

void defineModelLifecycle(ModelClass& model) {
  model
      .def(py::init([](const std::string& path) {
        StatusCode status = StatusCode::OK;
        auto made = Model::create(path, status);
        return created(std::move(made), status);
      }))
      .def(py::init([](const std::string& path, const ModelConfig& config) {
        StatusCode status = StatusCode::OK;
        auto made = Model::create(path, config, status);
        return created(std::move(made), status);
      }))
      // The model keeps no reference to the accelerator's Python object:
      // when that goes, the card disposes the model, which stays usable.
      .def("launch",
           [](Model& self, Accelerator& acc) {
             throwIfFailed(self.launch(acc));
             rememberLaunch(&self, &acc);
           })
      // The buffers are forgotten before the native dispose, which waits for
      // the requests: one holding a buffer waits for nothing dispose holds.
      .def("dispose", [](Model& self) {
        forgetBuffersOf(&self);
        throwIfFailed(self.dispose());
      });
}

void defineModelCoreQueries(ModelClass& model) {
  model.def("is_target", &Model::isTarget).def("get_core_mode", &Model::getCoreMode);
}

}  // namespace zkpy
