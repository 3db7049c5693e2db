#include "platform/silero/silero_model.h"

#include <onnx/onnx_pb.h>

#include <cstring>
#include <limits>
#include <map>
#include <set>

namespace vocanta::silero {
namespace {

// The graph switches on the sample rate; the 16 kHz weights are the Constant nodes inlined
// into the then-branch. The 8 kHz copies carry the else-branch prefix and come first in the
// file, so the whole prefix has to match.
constexpr std::string_view kBranchPrefix = "If_0_then_branch__Inline_0__";

struct Expected {
  std::string name;
  std::vector<int64_t> dims;
  std::vector<float>* target;
};

std::string shapeText(const std::vector<int64_t>& dims) {
  std::string text = "[";
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i) text += ", ";
    text += std::to_string(dims[i]);
  }
  return text + "]";
}

// Collects the Constant nodes of `graph` and of every graph nested in its attributes.
void collectConstants(const onnx::GraphProto& graph,
                      std::map<std::string, const onnx::TensorProto*>& out) {
  for (const onnx::NodeProto& node : graph.node()) {
    for (const onnx::AttributeProto& attribute : node.attribute()) {
      if (attribute.has_g()) collectConstants(attribute.g(), out);
      for (const onnx::GraphProto& sub : attribute.graphs()) collectConstants(sub, out);
    }
    if (node.op_type() != "Constant" || node.output_size() != 1) continue;
    for (const onnx::AttributeProto& attribute : node.attribute()) {
      if (attribute.name() == "value" && attribute.has_t()) {
        out.emplace(node.output(0), &attribute.t());
      }
    }
  }
}

std::vector<float> floatValues(const onnx::TensorProto& tensor, const std::string& name,
                               const std::vector<int64_t>& dims) {
  std::vector<int64_t> actual(tensor.dims().begin(), tensor.dims().end());
  if (tensor.data_type() != onnx::TensorProto::FLOAT) {
    throw IncompatibleModel("weight " + name + " is not float32");
  }
  if (actual != dims) {
    throw IncompatibleModel("weight " + name + " has shape " + shapeText(actual) + ", expected " +
                            shapeText(dims));
  }
  size_t count = 1;
  for (int64_t d : dims) count *= static_cast<size_t>(d);
  std::vector<float> values(count);
  if (tensor.has_raw_data()) {
    const std::string& raw = tensor.raw_data();
    if (raw.size() != count * sizeof(float)) {
      throw IncompatibleModel("weight " + name + " holds " + std::to_string(raw.size()) +
                              " bytes, expected " + std::to_string(count * sizeof(float)));
    }
    static_assert(std::numeric_limits<float>::is_iec559);
    // Raw data is little-endian and not aligned: copy it out.
    std::memcpy(values.data(), raw.data(), raw.size());
  } else if (static_cast<size_t>(tensor.float_data_size()) == count) {
    std::copy(tensor.float_data().begin(), tensor.float_data().end(), values.begin());
  } else {
    throw IncompatibleModel("weight " + name + " holds no data of the expected size");
  }
  return values;
}

std::set<std::string> valueNames(
    const google::protobuf::RepeatedPtrField<onnx::ValueInfoProto>& values) {
  std::set<std::string> names;
  for (const onnx::ValueInfoProto& value : values) names.insert(value.name());
  return names;
}

}  // namespace

SileroWeights parseSileroModel(std::string_view bytes) {
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    throw std::runtime_error("voice-activity model file too large");
  }
  onnx::ModelProto model;
  if (!model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    throw std::runtime_error("voice-activity model file is not an ONNX model");
  }
  const onnx::GraphProto& graph = model.graph();
  if (valueNames(graph.input()) != std::set<std::string>{"input", "state", "sr"}) {
    throw IncompatibleModel("graph inputs are not input, state, sr");
  }
  if (valueNames(graph.output()) != std::set<std::string>{"output", "stateN"}) {
    throw IncompatibleModel("graph outputs are not output, stateN");
  }

  std::map<std::string, const onnx::TensorProto*> constants;
  collectConstants(graph, constants);

  SileroWeights weights;
  const int64_t hidden = SileroWeights::kHidden;
  std::vector<Expected> expected = {
      {"stft.forward_basis_buffer",
       {SileroWeights::kStftRows, 1, SileroWeights::kStftKernel},
       &weights.stft_basis},
      {"decoder.rnn.weight_ih", {4 * hidden, hidden}, &weights.rnn_weight_ih},
      {"decoder.rnn.weight_hh", {4 * hidden, hidden}, &weights.rnn_weight_hh},
      {"decoder.rnn.bias_ih", {4 * hidden}, &weights.rnn_bias_ih},
      {"decoder.rnn.bias_hh", {4 * hidden}, &weights.rnn_bias_hh},
      {"decoder.decoder.2.weight", {1, hidden, 1}, &weights.decoder_weight},
  };
  for (int l = 0; l < SileroWeights::kEncoderLayers; ++l) {
    const EncoderLayerShape& shape = kEncoderShapes[l];
    std::string base = "encoder." + std::to_string(l) + ".reparam_conv.";
    expected.push_back({base + "weight", {shape.out, shape.in, 3}, &weights.encoder_weight[l]});
    expected.push_back({base + "bias", {shape.out}, &weights.encoder_bias[l]});
  }
  std::vector<float> decoder_bias;
  expected.push_back({"decoder.decoder.2.bias", {1}, &decoder_bias});

  for (const Expected& weight : expected) {
    auto found = constants.find(std::string(kBranchPrefix) + weight.name);
    if (found == constants.end()) {
      throw IncompatibleModel("weight " + weight.name + " of the 16 kHz branch is missing");
    }
    *weight.target = floatValues(*found->second, weight.name, weight.dims);
  }
  weights.decoder_bias = decoder_bias[0];
  return weights;
}

}  // namespace vocanta::silero
