#include <pybind11/operators.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "quenlark/type.h"
#include "registration.h"

namespace py = pybind11;
using quenlark::BatchParam;
using quenlark::BufferInfo;
using quenlark::CacheInfo;
using quenlark::CacheType;
using quenlark::Cluster;
using quenlark::Core;
using quenlark::CoreId;
using quenlark::Scale;

// The plain records of the interface. Each Python object owns a record of its
// own; fields are attributes converted to and from the field's native type
// (a value that does not fit is refused before anything changes), and lists
// cross as copies.

namespace zkpy {

void registerScale(py::module_& m) {
  py::class_<Scale>(m, "Scale")
      .def(py::init<>())
      .def_readwrite("scale_list", &Scale::scale_list)
      .def_readwrite("scale", &Scale::scale)
      .def_readwrite("is_uniform", &Scale::is_uniform)
      .def_readwrite("zero_points", &Scale::zero_points)
      .def_readwrite("zero_point", &Scale::zero_point)
      .def_readwrite("is_asymmetric", &Scale::is_asymmetric)
      // A uniform scale answers every index. A per-channel one answers only
      // the channels it has: the native subscript does not check, and
      // Python's iteration stops at the IndexError.
      .def("__getitem__", [](const Scale& scale, int32_t channel) {
        if (!scale.is_uniform && (channel < 0 || static_cast<size_t>(channel) >= scale.scale_list.size())) {
          throw py::index_error("Scale index " + std::to_string(channel) + " is out of range for " +
                                std::to_string(scale.scale_list.size()) + " channels");
        }
        return scale[channel];
      });
}

void registerCoreId(py::module_& m) {
  py::class_<CoreId>(m, "CoreId")
      .def(py::init([] { return CoreId{Cluster::Error, Core::Error}; }))
      .def_readwrite("cluster", &CoreId::cluster)
      .def_readwrite("core", &CoreId::core)
      // Equality without a hash: the class is unhashable.
      .def(py::self == py::self)
      .def(py::self < py::self);
}

void registerBufferInfo(py::module_& m) {
  py::class_<BufferInfo>(m, "BufferInfo")
      .def(py::init<>())
      .def_readwrite("original_height", &BufferInfo::original_height)
      .def_readwrite("original_width", &BufferInfo::original_width)
      .def_readwrite("original_channel", &BufferInfo::original_channel)
      .def_readwrite("reshaped_height", &BufferInfo::reshaped_height)
      .def_readwrite("reshaped_width", &BufferInfo::reshaped_width)
      .def_readwrite("reshaped_channel", &BufferInfo::reshaped_channel)
      .def_readwrite("height", &BufferInfo::height)
      .def_readwrite("width", &BufferInfo::width)
      .def_readwrite("channel", &BufferInfo::channel)
      .def_readwrite("max_height", &BufferInfo::max_height)
      .def_readwrite("max_width", &BufferInfo::max_width)
      .def_readwrite("max_channel", &BufferInfo::max_channel)
      .def_readwrite("max_cache_size", &BufferInfo::max_cache_size)
      .def("original_size", &BufferInfo::original_size)
      .def("reshaped_size", &BufferInfo::reshaped_size)
      .def("size", &BufferInfo::size)
      .def("original_shape",
           [](const BufferInfo& i) { return py::make_tuple(i.original_height, i.original_width, i.original_channel); })
      .def("original_shape_chw",
           [](const BufferInfo& i) { return py::make_tuple(i.original_channel, i.original_height, i.original_width); })
      .def("reshaped_shape",
           [](const BufferInfo& i) { return py::make_tuple(i.reshaped_height, i.reshaped_width, i.reshaped_channel); })
      .def("reshaped_shape_chw",
           [](const BufferInfo& i) { return py::make_tuple(i.reshaped_channel, i.reshaped_height, i.reshaped_width); })
      .def("shape", [](const BufferInfo& i) { return py::make_tuple(i.height, i.width, i.channel); })
      .def("shape_chw", [](const BufferInfo& i) { return py::make_tuple(i.channel, i.height, i.width); });
}

void registerCacheInfo(py::module_& m) {
  py::class_<CacheInfo>(m, "CacheInfo")
      // A new description names no kind of cache yet.
      .def(py::init([] {
        CacheInfo info;
        info.cache_type = CacheType::Error;
        return info;
      }))
      .def_readwrite("cache_type", &CacheInfo::cache_type)
      .def_readwrite("name", &CacheInfo::name)
      .def_readwrite("layer_hash", &CacheInfo::layer_hash)
      .def_readwrite("size", &CacheInfo::size)
      .def_readwrite("num_batches", &CacheInfo::num_batches);
}

void registerBatchParam(py::module_& m) {
  py::class_<BatchParam>(m, "BatchParam")
      .def(py::init<>())
      .def_readwrite("sequence_length", &BatchParam::sequence_length)
      .def_readwrite("cache_size", &BatchParam::cache_size)
      .def_readwrite("cache_id", &BatchParam::cache_id);
}

}  // namespace zkpy
