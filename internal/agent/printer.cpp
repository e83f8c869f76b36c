// The virtual printer's glue: the agent's printer::VirtualPrinter attached to
// each session, given the session's way of sending and the channels of each
// applied configuration.
#include "internal/agent/agent_features.hpp"
#include "internal/agent/features.hpp"
#include "internal/api/api.hpp"
#include "internal/api/config.hpp"
#include "internal/config/config.hpp"
#include "internal/printer/virtual_printer.hpp"
#include "internal/upload/upload.hpp"

namespace tarnel::agent {

namespace {

// What a send needs, kept alive by the sends under way: the session's client
// (copied), its upload engine and its way of reporting a refused token.
struct Sender {
  explicit Sender(const FeatureParams& p)
      : Client(p.Client ? *p.Client : api::Client{}),
        Uploader(&Client, p.Store, p.AccountID, p.Log),
        disconnected_(p.Disconnected) {}
  void Forget() {
    std::lock_guard lock(mu_);
    disconnected_ = nullptr;
  }

  Result<printer::SendResult> Send(const Context& ctx, const printer::SendRequest& r) {
    upload::Fields fields;
    if (!r.Fields.empty()) fields = r.Fields;
    Result<api::IntakeResult> sent =
        Uploader.SendFileAs(ctx, r.Path, r.ShownName, r.Channel, "printer", r.SourceRef, fields, false);
    if (!sent) {
      // A refused token ends the session as any other refused call does.
      if (Is(sent.error(), api::ErrDisconnected)) {
        std::lock_guard lock(mu_);
        if (disconnected_) disconnected_();
      }
      return Fail(sent.error());
    }
    return printer::SendResult{.JobUUID = sent->Job.UUID, .Status = sent->Job.Status, .Record = sent->Job};
  }

  const api::Client Client;
  upload::Uploader Uploader;

 private:
  std::mutex mu_;
  std::function<void()> disconnected_;
};

class VirtualPrinter : public Feature {
 public:
  explicit VirtualPrinter(const FeatureParams& p) : p_(p), send_(std::make_shared<Sender>(p)) {
    if (!p_.Shared)
      own_ = std::make_unique<printer::VirtualPrinter>(printerHooks(p_.Log, p_.Cfg, p_.Changed, p_.Emit));
  }
  ~VirtualPrinter() override {
    // The agent's printer may still be sending for this session: those sends
    // keep their own copy of what they use, and no longer tell the session.
    send_->Forget();
    own_.reset();
  }
  std::string_view Name() const override { return "printer"; }

  void Run(const Context& ctx) override {
    printer().Attach(
        ctx, [send = send_](const Context& c, const printer::SendRequest& r) { return send->Send(c, r); });
    ctx.Wait();
    printer().Detach();
  }

  void Apply(const api::Config& cfg) override {
    send_->Uploader.SetLimits(
        {.MaxUploadBytes = cfg.Limits.MaxUploadBytes, .ChunkBytes = cfg.Limits.ChunkBytes});
    std::vector<printer::Channel> channels;
    for (const api::Channel& c : cfg.Channels) {
      printer::Channel ch{.UUID = c.UUID,
                          .Slug = c.Slug,
                          .Name = c.Name,
                          .DedicatedPrinter = c.DedicatedPrinter,
                          .Defaults = {}};
      for (const api::AskField& f : c.Ask) {
        if (!f.Default.is_null()) ch.Defaults[f.Key] = f.Default;
      }
      channels.push_back(std::move(ch));
    }
    printer().SetChannels(std::move(channels));
  }

 private:
  printer::VirtualPrinter& printer() { return p_.Shared ? p_.Shared->Printer() : *own_; }

  const FeatureParams p_;
  std::shared_ptr<Sender> send_;
  std::unique_ptr<printer::VirtualPrinter> own_;  // without the agent's holder
};

}  // namespace

std::unique_ptr<Feature> VirtualPrinterFeature(const FeatureParams& p) {
  return std::make_unique<VirtualPrinter>(p);
}

}  // namespace tarnel::agent
