#pragma once

// Marks a symbol of the exported native interface. Everything else in the
// library is hidden.
#define ZK_API __attribute__((visibility("default")))
