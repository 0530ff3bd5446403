// The encoder against a plain double-precision forward pass, and its refusal of broken files.
#include "embedding/bert_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "embedding/random_bert.h"
#include "test_support.h"

namespace zelk {
namespace {

using testing::RandomBert;
using testing::RandomBertSpec;

// The textbook BERT forward pass in doubles: straight loops, no shortcuts.
std::vector<double> referenceVector(const RandomBert& m, const std::vector<int32_t>& ids) {
  // Every quantity is a double and each row of a Matrix is one token, so the only differences from
  // the encoder left to measure are its float arithmetic and its own ordering of the work.
  const RandomBertSpec& s = m.spec;
  const size_t h = size_t(s.hidden), in = size_t(s.intermediate), n = ids.size();
  // A spec with no head count falls back to one head per 32 hidden units. For example, hidden 64
  // gives 2 heads of width d = 32, while the four-head variant with hidden 32 gets d = 8.
  const size_t heads = size_t(s.heads > 0 ? s.heads : s.hidden / 32), d = h / heads;
  using Matrix = std::vector<std::vector<double>>;
  // Normalises each row in place with the population variance, which divides by h and not h - 1,
  // and adds 1e-12 inside the square root before scaling by the weight and adding the bias.
  auto layerNorm = [&](Matrix& x, const std::string& name) {
    const auto& w = m.get(name + ".weight");
    const auto& b = m.get(name + ".bias");
    for (auto& row : x) {
      double mean = 0, var = 0;
      for (double v : row) mean += v;
      mean /= double(h);
      for (double v : row) var += (v - mean) * (v - mean);
      var /= double(h);
      for (size_t c = 0; c < h; ++c)
        row[c] = (row[c] - mean) / std::sqrt(var + 1e-12) * w[c] + b[c];
    }
  };
  // Weights are read row-major as out rows of inDim values, so output o of token t is bias[o] plus
  // the sum of w[o * inDim + i] * x[t][i].
  auto linear = [&](const Matrix& x, const std::string& name, size_t out, size_t inDim) {
    const auto& w = m.get(name + ".weight");
    const auto& b = m.get(name + ".bias");
    Matrix y(x.size(), std::vector<double>(out));
    for (size_t t = 0; t < x.size(); ++t) {
      for (size_t o = 0; o < out; ++o) {
        double sum = b[o];
        for (size_t i = 0; i < inDim; ++i) sum += double(w[o * inDim + i]) * x[t][i];
        y[t][o] = sum;
      }
    }
    return y;
  };
  // The input is the sum of three embeddings: the word row for each id, the position row for its
  // index and token-type row 0. Ids must lie in [0, vocab) and n must not exceed the position
  // count.
  Matrix x(n, std::vector<double>(h));
  const auto& word = m.get("embeddings.word_embeddings.weight");
  const auto& pos = m.get("embeddings.position_embeddings.weight");
  const auto& type = m.get("embeddings.token_type_embeddings.weight");
  for (size_t t = 0; t < n; ++t) {
    for (size_t c = 0; c < h; ++c) {
      // Only the first token-type row is read (type[c] with no offset), so every token counts as
      // segment 0.
      x[t][c] = double(word[size_t(ids[t]) * h + c]) + pos[t * h + c] + type[c];
    }
  }
  layerNorm(x, "embeddings.LayerNorm");
  for (int l = 0; l < s.layers; ++l) {
    std::string p = "encoder.layer." + std::to_string(l) + ".";
    Matrix q = linear(x, p + "attention.self.query", h, h);
    Matrix k = linear(x, p + "attention.self.key", h, h);
    Matrix v = linear(x, p + "attention.self.value", h, h);
    Matrix ctx(n, std::vector<double>(h, 0));
    // Head hd owns columns hd * d up to hd * d + d - 1 of q, k and v. Its context is written into
    // the same columns of ctx, which is why ctx starts at zero and is added to.
    for (size_t hd = 0; hd < heads; ++hd) {
      for (size_t i = 0; i < n; ++i) {
        std::vector<double> score(n);
        // Subtracting the row maximum before exp keeps exp from overflowing and leaves the softmax
        // unchanged. -1e300 only seeds the maximum.
        double top = -1e300;
        for (size_t j = 0; j < n; ++j) {
          double dot = 0;
          for (size_t c = 0; c < d; ++c) dot += q[i][hd * d + c] * k[j][hd * d + c];
          score[j] = dot / std::sqrt(double(d));
          top = std::max(top, score[j]);
        }
        double sum = 0;
        // Replaces each score by its exponential and sums it in the same pass, so score[j] / sum
        // below is the softmax weight.
        for (double& sc : score) sum += (sc = std::exp(sc - top));
        for (size_t j = 0; j < n; ++j) {
          // No mask is applied because every token in ids is real and may attend to every other.
          for (size_t c = 0; c < d; ++c) ctx[i][hd * d + c] += score[j] / sum * v[j][hd * d + c];
        }
      }
    }
    // Post-norm residual: the attention output projection plus the layer input is normalised, and
    // only then becomes the input to the feed-forward block.
    Matrix a = linear(ctx, p + "attention.output.dense", h, h);
    for (size_t t = 0; t < n; ++t)
      for (size_t c = 0; c < h; ++c) a[t][c] += x[t][c];
    layerNorm(a, p + "attention.output.LayerNorm");
    x = a;
    Matrix f = linear(x, p + "intermediate.dense", in, h);
    for (auto& row : f)
      for (double& val : row) val = 0.5 * val * (1 + std::erf(val / std::sqrt(2.0)));
    Matrix o = linear(f, p + "output.dense", h, in);
    // The second residual adds x, which is already the attention-block output assigned above, not
    // the layer's original input.
    for (size_t t = 0; t < n; ++t)
      for (size_t c = 0; c < h; ++c) o[t][c] += x[t][c];
    layerNorm(o, p + "output.LayerNorm");
    x = o;
  }
  // Only the first token's final row is kept and scaled to unit length, so the result is directly
  // comparable with the encoder's normalised vector.
  std::vector<double> cls = x[0];
  double norm = 0;
  for (double c : cls) norm += c * c;
  for (double& c : cls) c /= std::sqrt(norm);
  return cls;
}

// Draws length ids uniformly from 0 to vocab - 1 inclusive, so vocab must be at least 1. A seeded
// rng makes the ids repeat across runs.
std::vector<int32_t> randomIds(std::mt19937& rng, int vocab, size_t length) {
  std::uniform_int_distribution<int32_t> pick(0, vocab - 1);
  std::vector<int32_t> ids(length);
  for (int32_t& id : ids) id = pick(rng);
  return ids;
}

// Passes only if the vectors agree both element by element, within an absolute 1e-4, and in
// direction, with cosine above 0.99999. A length mismatch stops the helper before indexing.
void expectMatches(const std::vector<float>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  double dot = 0, a = 0, b = 0, worst = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    worst = std::max(worst, std::fabs(double(got[i]) - want[i]));
    dot += got[i] * want[i];
    a += double(got[i]) * got[i];
    b += want[i] * want[i];
  }
  EXPECT_LT(worst, 1e-4);
  EXPECT_GT(dot / std::sqrt(a * b), 0.99999);
}

// One model configuration under test. name labels the instance and its failure messages.
struct Variant {
  const char* name;
  RandomBertSpec spec;
};

// Found by gtest through argument lookup, so failures print the variant's name instead of raw
// bytes.
void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

class EncoderMatchesReference : public ::testing::TestWithParam<Variant> {};

// Writes a random model, loads it back, checks the read config against the spec, then encodes
// lengths 1, 2, 7, 23 and the maximum together in one call, so mixed lengths share one batch.
TEST_P(EncoderMatchesReference, EveryComponentWithinTolerance) {
  testing::TempDir dir;
  RandomBert model = testing::makeRandomBert(GetParam().spec);
  ASSERT_TRUE(testing::writeRandomBert(model, dir.file("model.safetensors")));
  auto encoder = BertEncoder::load(dir.file("model.safetensors"));
  const BertConfig& cfg = encoder->config();
  EXPECT_EQ(cfg.hidden, model.spec.hidden);
  EXPECT_EQ(cfg.layers, model.spec.layers);
  EXPECT_EQ(cfg.intermediate, model.spec.intermediate);
  EXPECT_EQ(cfg.maxPositions, model.spec.positions);
  EXPECT_EQ(cfg.vocabSize, model.spec.vocab);

  // Fixed seed: the same ids every run, so any failure can be reproduced.
  std::mt19937 rng(7);
  std::vector<std::vector<int32_t>> batch;
  for (size_t length :
       {size_t(1), size_t(2), size_t(7), size_t(23), size_t(model.spec.positions)}) {
    batch.push_back(randomIds(rng, model.spec.vocab, length));
  }
  std::vector<std::vector<float>> got = encoder->encode(batch);
  ASSERT_EQ(got.size(), batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    SCOPED_TRACE("length " + std::to_string(batch[i].size()));
    expectMatches(got[i], referenceVector(model, batch[i]));
  }
}

// Covers the default F32 spec, the spec's f16 and bertPrefix options with seed 2, and a four-head,
// three-layer model whose intermediate size 86 is not a multiple of hidden 32 and which has no
// pooler.
INSTANTIATE_TEST_SUITE_P(
    Models, EncoderMatchesReference,
    ::testing::Values(Variant{"F32", RandomBertSpec{}},
                      Variant{"F16WithPrefix",
                              RandomBertSpec{.seed = 2, .f16 = true, .bertPrefix = true}},
                      Variant{"FourHeadsThreeLayers", RandomBertSpec{.vocab = 50,
                                                                     .hidden = 32,
                                                                     .layers = 3,
                                                                     .heads = 4,
                                                                     .intermediate = 86,
                                                                     .positions = 30,
                                                                     .seed = 3,
                                                                     .pooler = false}}),
    [](const auto& info) { return std::string(info.param.name); });

// Shared by the tests below: the default spec with seed 11. By the arithmetic in
// ReportsWeightBytesAndWork that is vocab 64, hidden 64, 40 positions, intermediate 128 and 2
// layers.
class LoadedEncoder : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = testing::makeRandomBert(RandomBertSpec{.seed = 11});
    ASSERT_TRUE(testing::writeRandomBert(model_, dir_.file("model.safetensors")));
    encoder_ = BertEncoder::load(dir_.file("model.safetensors"));
  }
  testing::TempDir dir_;
  RandomBert model_;
  std::unique_ptr<BertEncoder> encoder_;
};

// The same 9-token text must give one vector alone, at positions 1 and 4 of a batch whose other
// lengths are 33, 1 and 40, and when padded with id 0 to 40. So neither neighbours nor padding may
// leak into its result.
TEST_F(LoadedEncoder, SameVectorAloneInMixedBatchAndPadded) {
  std::mt19937 rng(5);
  std::vector<int32_t> text = randomIds(rng, 64, 9);
  std::vector<float> alone = encoder_->encode({text})[0];
  std::vector<std::vector<int32_t>> mixed = {randomIds(rng, 64, 33), text, randomIds(rng, 64, 1),
                                             randomIds(rng, 64, 40), text};
  std::vector<std::vector<float>> inBatch = encoder_->encode(mixed);
  std::vector<float> padded = encoder_->encode({text}, {.padTo = 40, .padId = 0})[0];
  for (size_t c = 0; c < alone.size(); ++c) {
    EXPECT_NEAR(inBatch[1][c], alone[c], 1e-5);
    EXPECT_NEAR(inBatch[4][c], alone[c], 1e-5);
    EXPECT_NEAR(padded[c], alone[c], 1e-5);
  }
  // mixed[3] has length 40, the longest in the batch and the full position range, and is also
  // checked against the reference.
  expectMatches(inBatch[3], referenceVector(model_, mixed[3]));
}

TEST_F(LoadedEncoder, BatchesLargerThanOnePassKeepInputOrder) {
  std::mt19937 rng(9);
  std::vector<std::vector<int32_t>> batch;
  // Lengths are 1 + (i * 7) % 40, so they range over 1 to 40. For example, i = 77 gives 539 % 40 =
  // 19, so length 20, and i = 149 gives 1043 % 40 = 3, so length 4.
  for (int i = 0; i < 150; ++i) batch.push_back(randomIds(rng, 64, size_t(1 + (i * 7) % 40)));
  std::vector<std::vector<float>> all = encoder_->encode(batch);
  ASSERT_EQ(all.size(), batch.size());
  // The first, a middle and the last input are each re-encoded alone. A match shows that result i
  // belongs to input i.
  for (size_t i : {size_t(0), size_t(77), size_t(149)}) {
    std::vector<float> alone = encoder_->encode({batch[i]})[0];
    for (size_t c = 0; c < alone.size(); ++c) ASSERT_NEAR(all[i][c], alone[c], 1e-5);
  }
}

TEST_F(LoadedEncoder, RefusesInputsOutsideTheModel) {
  // Refused, in order: an empty sequence, id 64 (one past the last of 64 ids), a negative id, 41
  // tokens for 40 positions, and padding to 41. An empty batch is not an error and gives no
  // vectors.
  EXPECT_THROW(encoder_->encode({{}}), std::invalid_argument);
  EXPECT_THROW(encoder_->encode({{1, 64}}), std::invalid_argument);
  EXPECT_THROW(encoder_->encode({{-1}}), std::invalid_argument);
  EXPECT_THROW(encoder_->encode({std::vector<int32_t>(41, 1)}), std::invalid_argument);
  EXPECT_THROW(encoder_->encode({{1, 2}}, {.padTo = 41}), std::invalid_argument);
  EXPECT_TRUE(encoder_->encode({}).empty());
}

TEST_F(LoadedEncoder, ReportsWeightBytesAndWork) {
  // 64x64 word, 40x64 positions, 2x64 types and 2x64 norm; per layer 4 64x64 and 2 64x128
  // matrices with their biases and 4 norm vectors.
  size_t perLayer = 4 * (64 * 64 + 64) + (128 * 64 + 128) + (64 * 128 + 64) + 4 * 64;
  // With the counts above, perLayer is 33472 and floats is 6912 + 2 * 33472 = 73856, so an F32
  // file gives 295424 bytes.
  size_t floats = 64 * 64 + 40 * 64 + 2 * 64 + 2 * 64 + 2 * perLayer;
  EXPECT_EQ(encoder_->weightBytes(), floats * 4);
  // A full layer: projections, attention output and feed-forward per token, scores and context.
  double dense = 2.0 * 64 * 64 + 4.0 * 64 * 128;
  // Each multiply-add counts as 2. 192 covers query, key and value at once, and 4 * n * n * h
  // covers scores and context. For 10 tokens, full = 10 * (24576 + 40960) + 25600 = 680960.
  double full = 10 * (2.0 * 64 * 192 + dense) + 4.0 * 10 * 10 * 64;
  // The last layer: keys and values of every token, everything else for [CLS] alone.
  double last = 10 * 2.0 * 64 * 128 + 2.0 * 64 * 64 + 4.0 * 10 * 64 + dense;
  EXPECT_DOUBLE_EQ(encoder_->flopsFor(10), full + last);
}

// Broken files: each must give a ModelLoadError whose text names the fault.
struct BrokenCase {
  // Names the parameterised instance.
  const char* name;
  // Produces the whole file content from a valid random model.
  std::function<std::string(const RandomBert&)> build;
  // A substring the error text must contain, not the whole text.
  const char* message;
};

void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

// Takes the list by value, so the caller's entries stay intact. Every entry with that name is
// dropped.
std::vector<testing::RawTensor> without(std::vector<testing::RawTensor> entries,
                                        const std::string& name) {
  std::erase_if(entries, [&](const auto& e) { return e.name == name; });
  return entries;
}

// Applies change to every entry named name and returns the altered copy.
std::vector<testing::RawTensor> modify(std::vector<testing::RawTensor> entries,
                                       const std::string& name,
                                       const std::function<void(testing::RawTensor&)>& change) {
  for (auto& e : entries) {
    if (e.name == name) change(e);
  }
  return entries;
}

// Eight bytes, least significant first, as the safetensors header length is stored. For example,
// 100 becomes 0x64 followed by seven zero bytes.
std::string lengthPrefix(uint64_t length) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[size_t(i)] = char((length >> (8 * i)) & 0xFF);
  return out;
}

class BrokenModel : public ::testing::TestWithParam<BrokenCase> {};

// Besides containing the case's text, each message must begin with the file path, so a user can
// tell which file is at fault.
TEST_P(BrokenModel, GivesAClearError) {
  testing::TempDir dir;
  RandomBert model = testing::makeRandomBert(RandomBertSpec{.layers = 2, .seed = 4});
  std::string path = dir.file("model.safetensors");
  ASSERT_TRUE(testing::writeFile(path, GetParam().build(model)));
  try {
    BertEncoder::load(path);
    FAIL() << "loaded a broken model";
  } catch (const ModelLoadError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).rfind(path, 0), 0u) << e.what();
  }
}

// In the two-layer, hidden-64 model built above this tensor is 64 x 64 F32, which is 16384 bytes.
const std::string kQuery0 = "encoder.layer.0.attention.self.query.weight";

INSTANTIATE_TEST_SUITE_P(
    Files, BrokenModel,
    ::testing::Values(
        BrokenCase{"Empty", [](const RandomBert&) { return std::string(); },
                   "shorter than its 8-byte header length"},
        BrokenCase{"HugeHeaderLength",
                   [](const RandomBert&) { return lengthPrefix(uint64_t(1) << 62) + "{}"; },
                   "is implausible"},
        BrokenCase{"HeaderPastEnd", [](const RandomBert&) { return lengthPrefix(100) + "{}"; },
                   "the header runs past the end"},
        BrokenCase{"HeaderNotJson",
                   [](const RandomBert&) { return lengthPrefix(8) + "{\"a\":[1,"; },
                   "the header is not valid JSON"},
        BrokenCase{"HeaderNotObject",
                   [](const RandomBert&) { return lengthPrefix(8) + "[1,2,3] "; },
                   "the header is not a JSON object"},
        BrokenCase{"Truncated",
                   [](const RandomBert& m) {
                     std::string bytes = testing::buildSafetensors(testing::rawTensors(m));
                     // Dropping the last 100 bytes cuts into the data of the final tensor, while
                     // the header stays intact.
                     return bytes.substr(0, bytes.size() - 100);
                   },
                   "truncated (tensor "},
        BrokenCase{"WrongShape",
                   [](const RandomBert& m) {
                     return testing::buildSafetensors(
                         modify(testing::rawTensors(m), kQuery0, [](testing::RawTensor& e) {
                           e.shape = {64, 63};
                           // The bytes are resized to fit 64 x 63, so only the shape check against
                           // [64, 64] can catch it.
                           e.bytes.resize(64 * 63 * 4);
                         }));
                   },
                   "tensor encoder.layer.0.attention.self.query.weight has shape [64, 63], "
                   "expected [64, 64]"},
        BrokenCase{"MissingTensor",
                   [](const RandomBert& m) {
                     return testing::buildSafetensors(
                         without(testing::rawTensors(m), "encoder.layer.1.output.LayerNorm.bias"));
                   },
                   "tensor encoder.layer.1.output.LayerNorm.bias is missing"},
        BrokenCase{"BytesDisagreeWithShape",
                   [](const RandomBert& m) {
                     return testing::buildSafetensors(
                         modify(testing::rawTensors(m), kQuery0,
                                [](testing::RawTensor& e) { e.bytes.resize(e.bytes.size() - 4); }));
                   },
                   "holds 16380 bytes, its shape needs 16384"},
        BrokenCase{"IntegerTensor",
                   [](const RandomBert& m) {
                     return testing::buildSafetensors(
                         modify(testing::rawTensors(m), kQuery0,
                                [](testing::RawTensor& e) { e.dtype = "I32"; }));
                   },
                   "has dtype I32, expected F32 or F16"},
        BrokenCase{"NotBert",
                   [](const RandomBert& m) {
                     return testing::buildSafetensors(
                         without(testing::rawTensors(m), "embeddings.word_embeddings.weight"));
                   },
                   "not a BERT model"},
        BrokenCase{"LayerGap",
                   [](const RandomBert& m) {
                     auto entries = testing::rawTensors(m);
                     for (auto& e : entries) {
                       // 16 is the length of "encoder.layer.1.". Renaming layer 1 to 2 leaves
                       // layers 0 and 2, and the message expects 0 to 1 for two layers.
                       if (e.name.rfind("encoder.layer.1.", 0) == 0) {
                         e.name.replace(0, 16, "encoder.layer.2.");
                       }
                     }
                     return testing::buildSafetensors(entries);
                   },
                   "encoder layers are not numbered 0 to 1"},
        BrokenCase{"HeadsDoNotDivide",
                   [](const RandomBert& m) {
                     // Metadata claims 5 heads, and 64 is not divisible by 5.
                     return testing::buildSafetensors(testing::rawTensors(m),
                                                      {{"num_attention_heads", "5"}});
                   },
                   "hidden size 64 cannot be split into attention heads"},
        BrokenCase{"OffsetsBackwards",
                   [](const RandomBert& m) {
                     return testing::buildSafetensors(
                         modify(testing::rawTensors(m), kQuery0,
                                [](testing::RawTensor& e) { e.rawOffsets = "[40,8]"; }));
                   },
                   "has bad data offsets"},
        BrokenCase{"NegativeDimension",
                   [](const RandomBert& m) {
                     return testing::buildSafetensors(
                         modify(testing::rawTensors(m), kQuery0, [](testing::RawTensor& e) {
                           e.shape = {-64, -64};
                         }));
                   },
                   "has a bad shape"},
        BrokenCase{"NoLayers",
                   [](const RandomBert& m) {
                     auto entries = testing::rawTensors(m);
                     std::erase_if(entries,
                                   [](const auto& e) { return e.name.rfind("encoder.", 0) == 0; });
                     return testing::buildSafetensors(entries);
                   },
                   "no encoder layers"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BertEncoder, MissingFileNamesTheFile) {
  testing::TempDir dir;
  try {
    BertEncoder::load(dir.file("absent.safetensors"));
    FAIL();
  } catch (const ModelLoadError& e) {
    // The full text is the path, a colon and "cannot open", with the system error text in
    // parentheses.
    EXPECT_EQ(std::string(e.what()),
              dir.file("absent.safetensors") + ": cannot open (No such file or directory)");
  }
}

TEST(BertEncoder, EveryPrefixOfAValidFileIsRefusedWithoutACrash) {
  testing::TempDir dir;
  RandomBert model = testing::makeRandomBert(
      RandomBertSpec{.vocab = 8, .hidden = 32, .layers = 1, .intermediate = 32, .positions = 4});
  std::string bytes = testing::buildSafetensors(testing::rawTensors(model));
  std::string path = dir.file("model.safetensors");
  // Every cut up to 64 bytes is tried, through the length prefix and into the header, then every
  // 211th: 0 to 63, then 64, 275, 486 and so on. Each must raise ModelLoadError, not crash.
  for (size_t cut = 0; cut < bytes.size(); cut += cut < 64 ? 1 : 211) {
    ASSERT_TRUE(testing::writeFile(path, bytes.substr(0, cut)));
    EXPECT_THROW(BertEncoder::load(path), ModelLoadError) << "cut at " << cut;
  }
  ASSERT_TRUE(testing::writeFile(path, bytes));
  // The uncut file must still load, so the refusals come from the cuts and not from the model.
  EXPECT_NO_THROW(BertEncoder::load(path));
}

TEST(SafetensorsFile, HalfConversionCoversTheFormat) {
  // IEEE half-precision values: 1.0, -2.0, the smallest subnormal 2^-24, the largest finite 65504,
  // infinity, and negative zero, whose sign must survive the conversion.
  EXPECT_EQ(halfToFloat(0x3C00), 1.0f);
  EXPECT_EQ(halfToFloat(0xC000), -2.0f);
  EXPECT_EQ(halfToFloat(0x0001), std::ldexp(1.0f, -24));
  EXPECT_EQ(halfToFloat(0x7BFF), 65504.0f);
  EXPECT_TRUE(std::isinf(halfToFloat(0x7C00)));
  EXPECT_TRUE(std::signbit(halfToFloat(0x8000)));
}

}  // namespace
}  // namespace zelk
