/*
 * Keeps the shared call table, constant-initialised so that installation during load survives.
 */
#include "QvLowerLayers.h"

namespace qv::api {
namespace {

constinit LowerLayers g_layers{};

}  // namespace

const LowerLayers& Lower() { return g_layers; }

void SetLowerLayers(const LowerLayers& layers) { g_layers = layers; }

}  // namespace qv::api
