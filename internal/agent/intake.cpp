#include "internal/agent/intake.hpp"

#include <mutex>

namespace tarnel::agent {

namespace {

class Idle : public UploadEngine {
 public:
  explicit Idle(const UploaderParams& p) : max_(p.MaxUploadBytes), chunk_(p.ChunkBytes) {}
  void Run(const Context& ctx) override { ctx.Wait(); }
  void SetLimits(int64_t max_upload_bytes, int64_t chunk_bytes) override {
    std::lock_guard lock(mu_);
    if (max_upload_bytes > 0) max_ = max_upload_bytes;
    if (chunk_bytes > 0) chunk_ = chunk_bytes;
  }
  void Pause() override {}
  void Resume() override {}
  void Kick() override {}

 private:
  std::mutex mu_;
  int64_t max_;
  int64_t chunk_;
};

}  // namespace

std::unique_ptr<UploadEngine> IdleUploader(const UploaderParams& params) {
  return std::make_unique<Idle>(params);
}

}  // namespace tarnel::agent
