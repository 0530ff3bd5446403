// Test and benchmark helper: BERT models of the bge-small architecture with seeded random
// weights, written as safetensors files, and a builder for hand-made (often broken) files.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace zelk::testing {

// Converts to IEEE half precision by rebiasing the exponent (127 for float, 15 for half) and
// keeping the top 10 mantissa bits, rounding the 13 dropped bits to nearest with ties to even. A
// carry from the increment can spill into the exponent: 65520 has half exponent 30, kept mantissa
// 0x3FF and dropped bits of exactly 0x1000, so the odd result is bumped to 0x7C00, infinity.
inline uint16_t floatToHalf(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  uint32_t sign = (bits >> 16) & 0x8000;
  int32_t exponent = int32_t((bits >> 23) & 0xFF) - 127 + 15;
  uint32_t mantissa = bits & 0x7FFFFF;
  // Magnitudes of 65536 and above become signed infinity.
  if (exponent >= 31) return uint16_t(sign | 0x7C00);
  if (exponent <= 0) {
    // Below 2^-25 the value rounds to signed zero. Between that and the normal range, the implicit
    // leading bit is restored and shifted right into a subnormal: 2^-15 gives exponent 0 and shift
    // 14, so 0x800000 >> 14 = 0x200.
    if (exponent < -10) return uint16_t(sign);
    mantissa |= 0x800000;
    uint32_t shift = uint32_t(14 - exponent);
    uint32_t half = mantissa >> shift;
    uint32_t rest = mantissa & ((1u << shift) - 1);
    uint32_t midpoint = 1u << (shift - 1);
    if (rest > midpoint || (rest == midpoint && (half & 1))) ++half;
    return uint16_t(sign | half);
  }
  uint32_t half = sign | (uint32_t(exponent) << 10) | (mantissa >> 13);
  uint32_t rest = mantissa & 0x1FFF;
  if (rest > 0x1000 || (rest == 0x1000 && (half & 1))) ++half;
  return uint16_t(half);
}

// Gives the float that a half-precision file would hold, so f16 models keep in memory the same
// values they write. Half subnormals are rebuilt as mantissa times 2^-24. Normal values move the
// exponent back by 112 (127 minus 15) and the mantissa up by 13 bits.
inline float roundToHalf(float value) {
  uint16_t h = floatToHalf(value);
  uint32_t sign = uint32_t(h & 0x8000) << 16;
  uint32_t exponent = (h >> 10) & 0x1F;
  uint32_t mantissa = h & 0x3FF;
  if (exponent == 0) {
    float v = std::ldexp(float(mantissa), -24);
    return sign ? -v : v;
  }
  uint32_t bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// Shape and options of a generated model; the defaults give 2 layers of hidden size 64 over a
// 64-token vocabulary and 40 positions.
struct RandomBertSpec {
  int vocab = 64;
  int hidden = 64;
  int layers = 2;
  int heads = 0;  // 0: no metadata entry (the loader then assumes hidden / 32)
  int intermediate = 128;
  int positions = 40;
  int types = 2;
  // Seeds the generator, so equal specs give equal weights.
  uint64_t seed = 1;
  // Rounds every value through half precision and writes the tensors as F16.
  bool f16 = false;
  // In the written file, puts "bert." before every name except the pooler's.
  bool bertPrefix = false;
  bool pooler = true;
};

// One tensor of a model: name without prefix, shape and values.
struct NamedTensor {
  std::string name;
  std::vector<int64_t> shape;
  std::vector<float> values;
};

struct RandomBert {
  RandomBertSpec spec;
  std::vector<NamedTensor> tensors;
  // Finds a tensor by its unprefixed name with a linear search. An unknown name gives a reference
  // to one shared empty vector, so callers test empty() instead of a null.
  const std::vector<float>& get(const std::string& name) const {
    for (const auto& t : tensors) {
      if (t.name == name) return t.values;
    }
    static const std::vector<float> none;
    return none;
  }
};

// Tensors are drawn in a fixed order from one seeded stream, so adding, removing or reordering an
// add call changes the values of every later tensor. Rounding to half happens after each draw and
// uses no random numbers, so an f16 model differs from the f32 model of the same seed only by
// rounding.
inline RandomBert makeRandomBert(const RandomBertSpec& spec) {
  RandomBert model{spec, {}};
  std::mt19937_64 rng(spec.seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  // Box–Muller transform: two uniform draws give one standard normal sample.
  auto normal = [&] {
    // Clamps u1 above zero so that log never sees 0.
    double u1 = std::max(uniform(rng), 1e-300), u2 = uniform(rng);
    return std::sqrt(-2 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  };
  // An empty shape gives one element, since the product over no dimensions is 1.
  auto add = [&](const std::string& name, std::vector<int64_t> shape, double mean, double sd) {
    size_t n = 1;
    for (int64_t d : shape) n *= size_t(d);
    std::vector<float> values(n);
    for (float& v : values) {
      v = float(mean + sd * normal());
      if (spec.f16) v = roundToHalf(v);
    }
    model.tensors.push_back({name, std::move(shape), std::move(values)});
  };
  const int64_t h = spec.hidden, in = spec.intermediate;
  // The weight spread scales as 1/sqrt(fan-in): 0.125 for hidden 64.
  const double linear = 1.0 / std::sqrt(double(h));
  add("embeddings.word_embeddings.weight", {spec.vocab, h}, 0, 0.5);
  add("embeddings.position_embeddings.weight", {spec.positions, h}, 0, 0.5);
  add("embeddings.token_type_embeddings.weight", {spec.types, h}, 0, 0.5);
  add("embeddings.LayerNorm.weight", {h}, 1, 0.1);
  add("embeddings.LayerNorm.bias", {h}, 0, 0.1);
  for (int i = 0; i < spec.layers; ++i) {
    std::string p = "encoder.layer." + std::to_string(i) + ".";
    for (const char* part : {"query", "key", "value"}) {
      add(p + "attention.self." + part + ".weight", {h, h}, 0, linear);
      add(p + "attention.self." + part + ".bias", {h}, 0, 0.1);
    }
    add(p + "attention.output.dense.weight", {h, h}, 0, linear);
    add(p + "attention.output.dense.bias", {h}, 0, 0.1);
    add(p + "attention.output.LayerNorm.weight", {h}, 1, 0.1);
    add(p + "attention.output.LayerNorm.bias", {h}, 0, 0.1);
    // Linear weights are stored [out, in], so this one is [intermediate, hidden] and the output
    // dense is [hidden, intermediate].
    add(p + "intermediate.dense.weight", {in, h}, 0, linear);
    add(p + "intermediate.dense.bias", {in}, 0, 0.1);
    // Here the fan-in is the intermediate size: 1/sqrt(128) ≈ 0.088 with the defaults.
    add(p + "output.dense.weight", {h, in}, 0, 1.0 / std::sqrt(double(in)));
    add(p + "output.dense.bias", {h}, 0, 0.1);
    add(p + "output.LayerNorm.weight", {h}, 1, 0.1);
    add(p + "output.LayerNorm.bias", {h}, 0, 0.1);
  }
  if (spec.pooler) {
    add("pooler.dense.weight", {h, h}, 0, linear);
    add("pooler.dense.bias", {h}, 0, 0.1);
  }
  return model;
}

// One entry of a hand-made safetensors file. Offsets follow the data unless given as raw JSON.
struct RawTensor {
  std::string name;
  // Written verbatim into the header, so unknown dtype names can be produced.
  std::string dtype;
  std::vector<int64_t> shape;
  // Raw data, appended to the data section as it is; its size need not match dtype and shape.
  std::string bytes;
  std::string rawOffsets;  // e.g. "[0,12]"; empty: computed
};

// Lays out a safetensors file: 8 bytes of little-endian header length, then the JSON header, then
// each entry's bytes concatenated in entry order. Keys and values go into the JSON unescaped.
// Metadata comes first, in the key order std::map keeps.
inline std::string buildSafetensors(const std::vector<RawTensor>& entries,
                                    const std::map<std::string, std::string>& metadata = {}) {
  std::string header = "{";
  bool first = true;
  if (!metadata.empty()) {
    header += "\"__metadata__\":{";
    bool firstMeta = true;
    for (const auto& [k, v] : metadata) {
      header += (firstMeta ? "\"" : ",\"") + k + "\":\"" + v + "\"";
      firstMeta = false;
    }
    header += "}";
    first = false;
  }
  std::string data;
  for (const RawTensor& e : entries) {
    std::string shape = "[";
    for (size_t i = 0; i < e.shape.size(); ++i) {
      shape += (i ? "," : "") + std::to_string(e.shape[i]);
    }
    shape += "]";
    // Computed offsets follow the running data size: entries of 12 and then 8 bytes get [0,12] and
    // [12,20]. With raw offsets the bytes are still appended.
    std::string offsets = e.rawOffsets.empty()
                              ? "[" + std::to_string(data.size()) + "," +
                                    std::to_string(data.size() + e.bytes.size()) + "]"
                              : e.rawOffsets;
    header += (first ? "\"" : ",\"") + e.name + "\":{\"dtype\":\"" + e.dtype +
              "\",\"shape\":" + shape + ",\"data_offsets\":" + offsets + "}";
    first = false;
    data += e.bytes;
  }
  // The header is padded with spaces to a multiple of 8, e.g. 53 bytes to 56, and the stored
  // length counts the padding.
  header += "}";
  while (header.size() % 8) header += ' ';
  std::string out(8, '\0');
  uint64_t length = header.size();
  // Writes the length least significant byte first.
  for (int i = 0; i < 8; ++i) out[size_t(i)] = char((length >> (8 * i)) & 0xFF);
  return out + header + data;
}

// Both paths copy values in host byte order, 2 bytes per value for f16 and 4 for f32.
inline std::string floatBytes(const std::vector<float>& values, bool f16) {
  std::string out;
  if (f16) {
    out.resize(values.size() * 2);
    for (size_t i = 0; i < values.size(); ++i) {
      uint16_t h = floatToHalf(values[i]);
      std::memcpy(&out[i * 2], &h, 2);
    }
  } else {
    out.resize(values.size() * 4);
    std::memcpy(out.data(), values.data(), out.size());
  }
  return out;
}

// The model's entries in file form (prefix and dtype as its spec says).
inline std::vector<RawTensor> rawTensors(const RandomBert& model) {
  std::vector<RawTensor> out;
  std::string prefix = model.spec.bertPrefix ? "bert." : "";
  for (const NamedTensor& t : model.tensors) {
    // Pooler tensors never take the prefix, even when bertPrefix is set.
    std::string name = t.name.rfind("pooler.", 0) == 0 ? t.name : prefix + t.name;
    out.push_back(
        {name, model.spec.f16 ? "F16" : "F32", t.shape, floatBytes(t.values, model.spec.f16), ""});
  }
  return out;
}

inline std::map<std::string, std::string> modelMetadata(const RandomBert& model) {
  // Always carries format "pt". The head count is written only when positive; otherwise the
  // loader's default applies.
  std::map<std::string, std::string> meta{{"format", "pt"}};
  if (model.spec.heads > 0) meta["num_attention_heads"] = std::to_string(model.spec.heads);
  return meta;
}

inline bool writeFile(const std::string& path, const std::string& bytes) {
  // Truncates any existing file. The result is false when opening or writing failed.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  return bool(out);
}

inline bool writeRandomBert(const RandomBert& model, const std::string& path) {
  return writeFile(path, buildSafetensors(rawTensors(model), modelMetadata(model)));
}

}  // namespace zelk::testing
