#pragma once

// The cores of a two-cluster card by short name: c<cluster><core>, with g
// for a cluster's global core.

#include "quenlark/type.h"

namespace devtest {

using quenlark::Cluster;
using quenlark::Core;
using quenlark::CoreId;

inline constexpr CoreId c00{Cluster::Cluster0, Core::Core0};
inline constexpr CoreId c01{Cluster::Cluster0, Core::Core1};
inline constexpr CoreId c02{Cluster::Cluster0, Core::Core2};
inline constexpr CoreId c03{Cluster::Cluster0, Core::Core3};
inline constexpr CoreId c0g{Cluster::Cluster0, Core::GlobalCore};
inline constexpr CoreId c10{Cluster::Cluster1, Core::Core0};
inline constexpr CoreId c11{Cluster::Cluster1, Core::Core1};
inline constexpr CoreId c12{Cluster::Cluster1, Core::Core2};
inline constexpr CoreId c13{Cluster::Cluster1, Core::Core3};
inline constexpr CoreId c1g{Cluster::Cluster1, Core::GlobalCore};
inline constexpr CoreId kErrorCore{Cluster::Error, Core::Error};

}  // namespace devtest
