// The virtual printer's glue: one printer::VirtualPrinter per session, given
// the session's way of sending, the printer settings of config.json and the
// channels of each applied configuration.
#include "internal/agent/features.hpp"
#include "internal/api/api.hpp"
#include "internal/api/config.hpp"
#include "internal/config/config.hpp"
#include "internal/printer/virtual_printer.hpp"
#include "internal/upload/upload.hpp"

namespace tarnel::agent {

namespace {

printer::Settings settingsOf(const config::PrinterSettings& p) {
  return {.Enabled = p.Enabled,
          .Port = p.Port,
          .DefaultChannel = p.DefaultChannel,
          .AlwaysAsk = p.AlwaysAsk,
          .Forward = p.Forward};
}

class VirtualPrinter : public Feature {
 public:
  explicit VirtualPrinter(const FeatureParams& p)
      : p_(p), uploader_(p.Client, p.Store, p.AccountID, p.Log), printer_(hooks()) {}
  std::string_view Name() const override { return "printer"; }

  void Run(const Context& ctx) override {
    printer_.Attach(ctx, [this](const Context& c, const printer::SendRequest& r) { return send(c, r); });
    ctx.Wait();
    printer_.Detach();
  }

  void Apply(const api::Config& cfg) override {
    uploader_.SetLimits({.MaxUploadBytes = cfg.Limits.MaxUploadBytes, .ChunkBytes = cfg.Limits.ChunkBytes});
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
    printer_.SetChannels(std::move(channels));
  }

 private:
  printer::VirtualPrinter::Hooks hooks() {
    printer::VirtualPrinter::Hooks h;
    h.Log = p_.Log;
    h.Changed = p_.Changed;
    h.Emit = p_.Emit;
    if (!p_.Cfg) return h;
    config::File* cfg = p_.Cfg;
    h.SpoolDir = (cfg->Path().parent_path() / "spool").string();
    h.Settings = [cfg] { return settingsOf(cfg->Printer()); };
    h.Update = [cfg](const std::function<void(printer::Settings&)>& change) {
      cfg->UpdatePrinter([&](config::PrinterSettings& p) {
        printer::Settings s = settingsOf(p);
        change(s);
        p.Enabled = s.Enabled;
        p.Port = s.Port;
        p.DefaultChannel = s.DefaultChannel;
        p.AlwaysAsk = s.AlwaysAsk;
        p.Forward = s.Forward;
      });
      return cfg->Save();
    };
    h.Token = [cfg]() -> Result<std::string> {
      config::Made<std::string> made = cfg->PrinterToken();
      if (made.Err) return Fail(made.Err);
      return made.Value;
    };
    return h;
  }

  Result<printer::SendResult> send(const Context& ctx, const printer::SendRequest& r) {
    upload::Fields fields;
    if (!r.Fields.empty()) fields = r.Fields;
    Result<api::IntakeResult> sent =
        uploader_.SendFileAs(ctx, r.Path, r.ShownName, r.Channel, "printer", r.SourceRef, fields, false);
    if (!sent) {
      // A refused token ends the session as any other refused call does.
      if (Is(sent.error(), api::ErrDisconnected) && p_.Disconnected) p_.Disconnected();
      return Fail(sent.error());
    }
    return printer::SendResult{.JobUUID = sent->Job.UUID, .Status = sent->Job.Status, .Record = sent->Job};
  }

  const FeatureParams p_;
  upload::Uploader uploader_;
  printer::VirtualPrinter printer_;  // last: its sends use the uploader
};

}  // namespace

std::unique_ptr<Feature> VirtualPrinterFeature(const FeatureParams& p) {
  return std::make_unique<VirtualPrinter>(p);
}

}  // namespace tarnel::agent
