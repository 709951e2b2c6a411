#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "errors.h"
#include "model_members.h"
#include "quenlark/model.h"
#include "quenlark/status_code.h"

namespace py = pybind11;
using quenlark::Model;
using quenlark::StatusCode;

// The KV caches of a launched language model. Each method is one native
// call made with the interpreter lock held: the calls are short device
// reads and writes, and Python code that changes caches expects no other
// Python thread to run in between. Cache contents cross only as copies.

namespace zkpy {

namespace {

using CacheBytes = std::vector<int8_t>;
using CacheArray = py::array_t<int8_t>;

CacheArray cacheArrayOf(const CacheBytes& bytes) {
  CacheArray array(static_cast<py::ssize_t>(bytes.size()));
  if (!bytes.empty()) std::memcpy(array.mutable_data(), bytes.data(), bytes.size());
  return array;
}

// Every byte of the object, in order. Only a C-contiguous view is asked
// for: the bytes of a strided or reversed view are not the ones that
// follow its first element, and those may lie outside the object. An
// exporter that cannot give one raises (numpy ValueError, memoryview
// BufferError), and nothing is read.
CacheBytes cacheBytesOf(const py::buffer& object) {
  Py_buffer view;
  if (PyObject_GetBuffer(object.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw py::error_already_set();
  struct Release {
    Py_buffer* view;
    ~Release() { PyBuffer_Release(view); }
  } release{&view};
  const auto* first = static_cast<const int8_t*>(view.buf);
  return CacheBytes(first, first + view.len);
}

std::vector<CacheBytes> cacheBytesOf(const std::vector<py::buffer>& objects) {
  std::vector<CacheBytes> all;
  all.reserve(objects.size());
  for (const py::buffer& object : objects) all.push_back(cacheBytesOf(object));
  return all;
}

}  // namespace

void defineModelCaches(ModelClass& model) {
  model
      .def("dump_cache_memory",
           [](Model& self, int32_t cacheId) {
             StatusCode status = StatusCode::OK;
             const std::vector<CacheBytes> caches = self.dumpCacheMemory(cacheId, status);
             throwIfFailed(status);
             std::vector<CacheArray> arrays;
             arrays.reserve(caches.size());
             for (const CacheBytes& cache : caches) arrays.push_back(cacheArrayOf(cache));
             return arrays;
           })
      .def("load_cache_memory", [](Model& self, const std::vector<py::buffer>& buffers,
                                   int32_t cacheId) { throwIfFailed(self.loadCacheMemory(cacheBytesOf(buffers), cacheId)); })
      .def("dump_cache_memory", [](Model& self, const std::string& dir,
                                   int32_t cacheId) { throwIfFailed(self.dumpCacheMemory(dir, cacheId)); })
      .def("load_cache_memory", [](Model& self, const std::string& dir,
                                   int32_t cacheId) { throwIfFailed(self.loadCacheMemory(dir, cacheId)); })
      .def(
          "dump_cache_memory_by_name",
          [](Model& self, const std::string& name, int32_t cacheId) {
            StatusCode status = StatusCode::OK;
            const CacheBytes cache = self.dumpCacheMemoryByName(name, status, cacheId);
            throwIfFailed(status);
            return cacheArrayOf(cache);
          },
          py::arg("name"), py::arg("cache_id") = 0)
      .def(
          "dump_cache_memory_by_layer_hash",
          [](Model& self, const std::string& layerHash, int32_t cacheId) {
            StatusCode status = StatusCode::OK;
            const CacheBytes cache = self.dumpCacheMemoryByLayerHash(layerHash, status, cacheId);
            throwIfFailed(status);
            return cacheArrayOf(cache);
          },
          py::arg("layer_hash"), py::arg("cache_id") = 0)
      .def(
          "load_cache_memory_by_name",
          [](Model& self, const py::buffer& buf, const std::string& name, int32_t cacheId) {
            throwIfFailed(self.loadCacheMemoryByName(cacheBytesOf(buf), name, cacheId));
          },
          py::arg("buf"), py::arg("name"), py::arg("cache_id") = 0)
      .def(
          "load_cache_memory_by_layer_hash",
          [](Model& self, const py::buffer& buf, const std::string& layerHash, int32_t cacheId) {
            throwIfFailed(self.loadCacheMemoryByLayerHash(cacheBytesOf(buf), layerHash, cacheId));
          },
          py::arg("buf"), py::arg("layer_hash"), py::arg("cache_id") = 0)
      .def(
          "reset_fixed_tail_cache_memory",
          [](Model& self, int32_t cacheId) { throwIfFailed(self.resetFixedTailCacheMemory(cacheId)); },
          py::arg("cache_id") = 0)
      .def("filter_cache_tail",
           [](Model& self, int32_t cacheSize, int32_t tailSize, const std::vector<bool>& mask) {
             StatusCode status = StatusCode::OK;
             const int32_t length = self.filterCacheTail(cacheSize, tailSize, mask, status);
             throwIfFailed(status);
             return length;
           })
      .def("move_cache_tail", [](Model& self, int32_t numHead, int32_t numTail, int32_t cacheSize) {
        StatusCode status = StatusCode::OK;
        const int32_t length = self.moveCacheTail(numHead, numTail, cacheSize, status);
        throwIfFailed(status);
        return length;
      });
}

}  // namespace zkpy
