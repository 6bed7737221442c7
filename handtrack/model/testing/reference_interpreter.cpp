#include "handtrack/model/testing/reference_interpreter.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>

namespace handtrack::testing {
namespace {

using tflite::Activation;
using tflite::Graph;
using tflite::OpCode;
using tflite::Operator;
using tflite::Padding;
using tflite::TensorType;

void require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("reference: " + what);
}

std::size_t count(const std::vector<int>& shape) {
  std::size_t n = 1;
  for (int d : shape) n *= static_cast<std::size_t>(d);
  return n;
}

double activate(double x, Activation a) {
  switch (a) {
    case Activation::kNone:
      return x;
    case Activation::kRelu:
      return std::max(x, 0.0);
    case Activation::kRelu6:
      return std::min(std::max(x, 0.0), 6.0);
    case Activation::kReluN1To1:
      return std::min(std::max(x, -1.0), 1.0);
    default:
      break;
  }
  throw std::runtime_error("reference: activation");
}

// TFLite's rule, written out: SAME gives ceil(in / stride) outputs and puts
// the odd padding pixel after.
struct Pad1d {
  int out, before;
};
Pad1d same_or_valid(int in, int k, int stride, int dilation, Padding padding) {
  const int eff = (k - 1) * dilation + 1;
  const int out =
      padding == Padding::kSame ? (in + stride - 1) / stride : (in - eff + stride) / stride;
  const int total = std::max((out - 1) * stride + eff - in, 0);
  return {out, padding == Padding::kSame ? total / 2 : 0};
}

class Interpreter {
 public:
  explicit Interpreter(const Graph& g) : g_(g) {}

  std::vector<RefTensor> run(const std::vector<std::vector<float>>& inputs) {
    require(inputs.size() == g_.inputs.size(), "input count");
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      RefTensor t{g_.tensors[static_cast<std::size_t>(g_.inputs[i])].shape, {}};
      require(inputs[i].size() == count(t.shape), "input size");
      t.data.assign(inputs[i].begin(), inputs[i].end());
      values_[g_.inputs[i]] = std::move(t);
    }
    for (const Operator& op : g_.operators) run_op(op);
    std::vector<RefTensor> out;
    for (int index : g_.outputs) out.push_back(get(index));
    return out;
  }

 private:
  const RefTensor& get(int index) {
    auto found = values_.find(index);
    if (found != values_.end()) return found->second;
    const tflite::Tensor& t = g_.tensors[static_cast<std::size_t>(index)];
    require(t.is_constant(), "tensor " + std::to_string(index) + " has no value");
    RefTensor r{t.shape, std::vector<double>(count(t.shape))};
    for (std::size_t i = 0; i < r.data.size(); ++i) {
      const std::uint8_t* p = t.data.data();
      switch (t.type) {
        case TensorType::kFloat32: {
          float f;
          std::memcpy(&f, p + 4 * i, 4);
          r.data[i] = f;
          break;
        }
        case TensorType::kFloat16: {
          _Float16 h;
          std::memcpy(&h, p + 2 * i, 2);
          r.data[i] = static_cast<double>(h);
          break;
        }
        case TensorType::kInt32: {
          std::int32_t v;
          std::memcpy(&v, p + 4 * i, 4);
          r.data[i] = v;
          break;
        }
        default:
          throw std::runtime_error("reference: constant type");
      }
    }
    return values_[index] = std::move(r);
  }

  void set(const Operator& op, RefTensor t) {
    const auto& declared = g_.tensors[static_cast<std::size_t>(op.outputs[0])].shape;
    require(declared == t.shape, "declared output shape of " + tflite::op_name(op.code));
    values_[op.outputs[0]] = std::move(t);
  }

  void run_op(const Operator& op) {
    const auto& o = op.options;
    switch (op.op()) {
      case OpCode::kDequantize:
        set(op, get(op.inputs[0]));
        return;
      case OpCode::kConv2d:
        return conv(op, false);
      case OpCode::kDepthwiseConv2d:
        return conv(op, true);
      case OpCode::kMaxPool2d: {
        const RefTensor& in = get(op.inputs[0]);
        const int n = in.shape[0], h = in.shape[1], w = in.shape[2], c = in.shape[3];
        const Pad1d py = same_or_valid(h, o.filter_h, o.stride_h, 1, o.padding);
        const Pad1d px = same_or_valid(w, o.filter_w, o.stride_w, 1, o.padding);
        RefTensor out{{n, py.out, px.out, c}, {}};
        out.data.resize(count(out.shape));
        for (int b = 0; b < n; ++b)
          for (int oy = 0; oy < py.out; ++oy)
            for (int ox = 0; ox < px.out; ++ox)
              for (int ch = 0; ch < c; ++ch) {
                double best = -std::numeric_limits<double>::infinity();
                for (int ky = 0; ky < o.filter_h; ++ky)
                  for (int kx = 0; kx < o.filter_w; ++kx) {
                    const int iy = oy * o.stride_h - py.before + ky;
                    const int ix = ox * o.stride_w - px.before + kx;
                    if (iy < 0 || iy >= h || ix < 0 || ix >= w) continue;
                    best = std::max(
                        best, in.data[((static_cast<std::size_t>(b) * h + iy) * w + ix) * c + ch]);
                  }
                out.data[((static_cast<std::size_t>(b) * py.out + oy) * px.out + ox) * c + ch] =
                    activate(best, o.activation);
              }
        return set(op, std::move(out));
      }
      case OpCode::kAdd: {
        RefTensor out = broadcast(get(op.inputs[0]), get(op.inputs[1]),
                                  [](double a, double b) { return a + b; });
        for (double& v : out.data) v = activate(v, o.activation);
        return set(op, std::move(out));
      }
      case OpCode::kPrelu: {
        const RefTensor out =
            broadcast(get(op.inputs[0]), get(op.inputs[1]),
                      [](double x, double alpha) { return x >= 0 ? x : alpha * x; });
        return set(op, out);
      }
      case OpCode::kPad: {
        const RefTensor& in = get(op.inputs[0]);
        const RefTensor& pads = get(op.inputs[1]);
        const std::size_t rank = in.shape.size();
        RefTensor out{in.shape, {}};
        for (std::size_t d = 0; d < rank; ++d) {
          out.shape[d] += static_cast<int>(pads.data[2 * d] + pads.data[2 * d + 1]);
        }
        out.data.assign(count(out.shape), 0.0);
        for (std::size_t i = 0; i < in.data.size(); ++i) {
          // Unravel i in the input, shift by the leading pads, ravel in the output.
          std::size_t rest = i, target = 0, stride = 1;
          std::vector<std::size_t> coord(rank);
          for (std::size_t d = rank; d-- > 0;) {
            coord[d] = rest % static_cast<std::size_t>(in.shape[d]);
            rest /= static_cast<std::size_t>(in.shape[d]);
          }
          for (std::size_t d = rank; d-- > 0;) {
            target += (coord[d] + static_cast<std::size_t>(pads.data[2 * d])) * stride;
            stride *= static_cast<std::size_t>(out.shape[d]);
          }
          out.data[target] = in.data[i];
        }
        return set(op, std::move(out));
      }
      case OpCode::kResizeBilinear:
        return resize(op);
      case OpCode::kMean: {
        const RefTensor& in = get(op.inputs[0]);
        const RefTensor& axes = get(op.inputs[1]);
        std::vector<bool> reduce(in.shape.size(), false);
        for (double a : axes.data) {
          int axis = static_cast<int>(a);
          if (axis < 0) axis += static_cast<int>(in.shape.size());
          reduce[static_cast<std::size_t>(axis)] = true;
        }
        std::vector<int> kept_shape;
        std::vector<int> out_shape;
        for (std::size_t d = 0; d < in.shape.size(); ++d) {
          kept_shape.push_back(reduce[d] ? 1 : in.shape[d]);
          if (!reduce[d])
            out_shape.push_back(in.shape[d]);
          else if (o.keep_dims)
            out_shape.push_back(1);
        }
        std::vector<double> sum(count(kept_shape), 0.0);
        const std::size_t per = in.data.size() / sum.size();
        for (std::size_t i = 0; i < in.data.size(); ++i) {
          std::size_t rest = i, target = 0, stride = 1;
          for (std::size_t d = in.shape.size(); d-- > 0;) {
            const std::size_t c = rest % static_cast<std::size_t>(in.shape[d]);
            rest /= static_cast<std::size_t>(in.shape[d]);
            if (!reduce[d]) target += c * stride;
            stride *= static_cast<std::size_t>(kept_shape[d]);
          }
          sum[target] += in.data[i];
        }
        for (double& v : sum) v /= static_cast<double>(per);
        return set(op, RefTensor{out_shape, sum});
      }
      case OpCode::kFullyConnected: {
        const RefTensor& in = get(op.inputs[0]);
        const RefTensor& w = get(op.inputs[1]);
        const int outs = w.shape[0], depth = w.shape[1];
        const bool has_bias = op.inputs.size() > 2 && op.inputs[2] >= 0;
        const std::size_t batches = in.data.size() / static_cast<std::size_t>(depth);
        std::vector<int> shape;
        if (o.keep_num_dims) {
          shape = in.shape;
          shape.back() = outs;
        } else {
          shape = {static_cast<int>(batches), outs};
        }
        RefTensor out{shape, std::vector<double>(batches * static_cast<std::size_t>(outs))};
        const RefTensor* bias = has_bias ? &get(op.inputs[2]) : nullptr;
        for (std::size_t b = 0; b < batches; ++b)
          for (int j = 0; j < outs; ++j) {
            double acc = bias ? bias->data[static_cast<std::size_t>(j)] : 0.0;
            for (int k = 0; k < depth; ++k) {
              acc += in.data[b * static_cast<std::size_t>(depth) + static_cast<std::size_t>(k)] *
                     w.data[static_cast<std::size_t>(j) * static_cast<std::size_t>(depth) +
                            static_cast<std::size_t>(k)];
            }
            out.data[b * static_cast<std::size_t>(outs) + static_cast<std::size_t>(j)] =
                activate(acc, o.activation);
          }
        return set(op, std::move(out));
      }
      case OpCode::kLogistic: {
        RefTensor out = get(op.inputs[0]);
        for (double& v : out.data) v = 1.0 / (1.0 + std::exp(-v));
        return set(op, std::move(out));
      }
      case OpCode::kReshape: {
        RefTensor out = get(op.inputs[0]);
        out.shape = g_.tensors[static_cast<std::size_t>(op.outputs[0])].shape;
        require(count(out.shape) == out.data.size(), "reshape size");
        return set(op, std::move(out));
      }
      case OpCode::kConcatenation: {
        const RefTensor& first = get(op.inputs[0]);
        const int rank = static_cast<int>(first.shape.size());
        const int axis = o.axis < 0 ? o.axis + rank : o.axis;
        RefTensor out{first.shape, {}};
        out.shape[static_cast<std::size_t>(axis)] = 0;
        for (int index : op.inputs)
          out.shape[static_cast<std::size_t>(axis)] +=
              get(index).shape[static_cast<std::size_t>(axis)];
        std::size_t outer = 1;
        for (int d = 0; d < axis; ++d)
          outer *= static_cast<std::size_t>(first.shape[static_cast<std::size_t>(d)]);
        for (std::size_t b = 0; b < outer; ++b) {
          for (int index : op.inputs) {
            const RefTensor& in = get(index);
            const std::size_t chunk = in.data.size() / outer;
            out.data.insert(out.data.end(),
                            in.data.begin() + static_cast<std::ptrdiff_t>(b * chunk),
                            in.data.begin() + static_cast<std::ptrdiff_t>((b + 1) * chunk));
          }
        }
        return set(op, std::move(out));
      }
      default:
        break;
    }
    throw std::runtime_error("reference: operator " + tflite::op_name(op.code));
  }

  void conv(const Operator& op, bool depthwise) {
    const auto& o = op.options;
    const RefTensor& in = get(op.inputs[0]);
    const RefTensor& f = get(op.inputs[1]);
    const bool has_bias = op.inputs.size() > 2 && op.inputs[2] >= 0;
    const RefTensor* bias = has_bias ? &get(op.inputs[2]) : nullptr;
    const int n = in.shape[0], h = in.shape[1], w = in.shape[2], c = in.shape[3];
    const int kh = f.shape[1], kw = f.shape[2];
    const int oc = depthwise ? f.shape[3] : f.shape[0];
    const int multiplier = depthwise ? oc / c : 1;
    const Pad1d py = same_or_valid(h, kh, o.stride_h, o.dilation_h, o.padding);
    const Pad1d px = same_or_valid(w, kw, o.stride_w, o.dilation_w, o.padding);
    RefTensor out{{n, py.out, px.out, oc}, {}};
    out.data.resize(count(out.shape));
    const auto at = [&](int b, int y, int x, int ch) {
      return in.data[((static_cast<std::size_t>(b) * h + y) * w + x) * c + ch];
    };
    for (int b = 0; b < n; ++b)
      for (int oy = 0; oy < py.out; ++oy)
        for (int ox = 0; ox < px.out; ++ox)
          for (int k = 0; k < oc; ++k) {
            double acc = bias ? bias->data[static_cast<std::size_t>(k)] : 0.0;
            for (int ky = 0; ky < kh; ++ky) {
              const int iy = oy * o.stride_h - py.before + ky * o.dilation_h;
              if (iy < 0 || iy >= h) continue;
              for (int kx = 0; kx < kw; ++kx) {
                const int ix = ox * o.stride_w - px.before + kx * o.dilation_w;
                if (ix < 0 || ix >= w) continue;
                if (depthwise) {
                  acc += at(b, iy, ix, k / multiplier) *
                         f.data[(static_cast<std::size_t>(ky) * kw + kx) * oc + k];
                } else {
                  for (int ic = 0; ic < c; ++ic) {
                    acc += at(b, iy, ix, ic) *
                           f.data[((static_cast<std::size_t>(k) * kh + ky) * kw + kx) * c + ic];
                  }
                }
              }
            }
            out.data[((static_cast<std::size_t>(b) * py.out + oy) * px.out + ox) * oc + k] =
                activate(acc, o.activation);
          }
    set(op, std::move(out));
  }

  void resize(const Operator& op) {
    const auto& o = op.options;
    const RefTensor& in = get(op.inputs[0]);
    const RefTensor& size = get(op.inputs[1]);
    const int n = in.shape[0], h = in.shape[1], w = in.shape[2], c = in.shape[3];
    const int oh = static_cast<int>(size.data[0]), ow = static_cast<int>(size.data[1]);
    const auto scale = [&](int in_size, int out_size) {
      return o.align_corners && out_size > 1 ? static_cast<double>(in_size - 1) / (out_size - 1)
                                             : static_cast<double>(in_size) / out_size;
    };
    const double sy = scale(h, oh), sx = scale(w, ow);
    const auto source = [&](int i, double s, int in_size, int& lo, int& hi) {
      const double v = o.half_pixel_centers ? (i + 0.5) * s - 0.5 : i * s;
      lo = std::max(static_cast<int>(std::floor(v)), 0);
      hi = std::min(static_cast<int>(std::ceil(v)), in_size - 1);
      return v;
    };
    RefTensor out{{n, oh, ow, c}, {}};
    out.data.resize(count(out.shape));
    for (int b = 0; b < n; ++b)
      for (int y = 0; y < oh; ++y) {
        int y0, y1;
        const double fy = source(y, sy, h, y0, y1);
        for (int x = 0; x < ow; ++x) {
          int x0, x1;
          const double fx = source(x, sx, w, x0, x1);
          for (int ch = 0; ch < c; ++ch) {
            const auto at = [&](int yy, int xx) {
              return in.data[((static_cast<std::size_t>(b) * h + yy) * w + xx) * c + ch];
            };
            const double dy = fy - y0, dx = fx - x0;
            out.data[((static_cast<std::size_t>(b) * oh + y) * ow + x) * c + ch] =
                at(y0, x0) * (1 - dy) * (1 - dx) + at(y1, x0) * dy * (1 - dx) +
                at(y0, x1) * (1 - dy) * dx + at(y1, x1) * dy * dx;
          }
        }
      }
    set(op, std::move(out));
  }

  template <typename F>
  static RefTensor broadcast(const RefTensor& a, const RefTensor& b, F f) {
    const std::size_t rank = std::max(a.shape.size(), b.shape.size());
    const auto padded = [&](const std::vector<int>& s) {
      std::vector<int> p(rank - s.size(), 1);
      p.insert(p.end(), s.begin(), s.end());
      return p;
    };
    const std::vector<int> pa = padded(a.shape), pb = padded(b.shape);
    RefTensor out{std::vector<int>(rank), {}};
    for (std::size_t d = 0; d < rank; ++d) {
      require(pa[d] == pb[d] || pa[d] == 1 || pb[d] == 1, "broadcast");
      out.shape[d] = std::max(pa[d], pb[d]);
    }
    out.data.resize(count(out.shape));
    for (std::size_t i = 0; i < out.data.size(); ++i) {
      std::size_t rest = i, ia = 0, ib = 0, sa = 1, sb = 1;
      for (std::size_t d = rank; d-- > 0;) {
        const std::size_t coord = rest % static_cast<std::size_t>(out.shape[d]);
        rest /= static_cast<std::size_t>(out.shape[d]);
        if (pa[d] != 1) ia += coord * sa;
        if (pb[d] != 1) ib += coord * sb;
        sa *= static_cast<std::size_t>(pa[d]);
        sb *= static_cast<std::size_t>(pb[d]);
      }
      out.data[i] = f(a.data[ia], b.data[ib]);
    }
    return out;
  }

  const Graph& g_;
  std::map<int, RefTensor> values_;
};

}  // namespace

std::vector<RefTensor> run_reference(const Graph& graph,
                                     const std::vector<std::vector<float>>& inputs) {
  return Interpreter(graph).run(inputs);
}

}  // namespace handtrack::testing
