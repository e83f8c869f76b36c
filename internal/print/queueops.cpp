/*
 * A pass takes the wanted operations, prunes the shared tables and gives each unsettled operation
 * to prepareOperation, whose result is answered, applied or parked for the person. A parked
 * operation resumes in RunPendingOperation, which prepares it again from fresh queue data before
 * the elevated repair. An operation is settled by its answer, not by its repair: the uuid enters
 * handled only once the send has succeeded. The tables are touched only under their mutex, which
 * is released before a send, a queue read or a repair.
 */
#include "internal/print/queueops.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "internal/api/api.hpp"
#include "internal/api/endpoints_ops.hpp"
#include "internal/base/strutil.hpp"
#include "internal/print/install.hpp"
#include "internal/print/install_orders.hpp"
#include "internal/print/snmp_identity.hpp"

namespace tarnel::print {

using namespace std::chrono_literals;

Error checkSerialAt(const Context& parent, const std::string& address, const std::string& serial,
                    const PrinterReader& read) {
  fleet::ReadOptions ro;
  SNMP s = SNMPSettings();
  ro.Settings.Community = s.Community;
  ro.Settings.Port = s.Port;
  auto [ctx, cancel] = WithTimeout(parent, 15s);
  Result<fleet::Reading> r = read ? read(ctx, address, ro) : fleet::Read(ctx, address, ro);
  cancel();
  // A blank serial in the reading is no proof of identity, so it is rejected before the
  // comparison. No answer, a blank serial and another printer's serial all end in the same error.
  if (r && !strutil::TrimSpace(r->Serial).empty() && sameSerial(r->Serial, serial)) return {};
  return Errorf("la impresora no contesta en %s con su número de serie: no se ha cambiado nada", address);
}

json::Ordered PendingOperationView::ToJson() const {
  json::Ordered o = json::Ordered::object();
  o["uuid"] = UUID;
  o["kind"] = Kind;
  o["queue"] = Queue;
  o["what"] = What;
  o["state"] = State;
  if (!Error.empty()) o["error"] = Error;
  return o;
}

// Built from the order alone, without looking at the queues. A kind without a sentence shows just
// the queue name.
std::string operationLine(const api::Operation& op) {
  if (op.Kind == "repoint")
    return "«" + op.Queue + "» pasará a la dirección actual de la impresora (" + op.To + ").";
  if (op.Kind == "use_name")
    return "«" + op.Queue + "» pasará a buscar la impresora por su nombre de red (" + op.To +
           "): así sigue imprimiendo aunque la impresora cambie de dirección.";
  if (op.Kind == "remove_duplicates")
    return "Se quitará «" + op.Queue + "», una copia de «" + op.Keep + "», que se queda.";
  return op.Queue;
}

// t_ is initialised from opt_, not from the parameter, which has been moved from by then. This
// needs opt_ to stay declared before t_ in the class.
Operations::Operations(Options opt)
    : opt_(std::move(opt)), t_(opt_.Tables ? opt_.Tables : std::make_shared<OperationTables>()) {}

SysTime Operations::now() const {
  return opt_.Time ? opt_.Time->Now() : Now();
}
void Operations::changed() const {
  if (opt_.Changed) opt_.Changed();
}
void Operations::kickReport() const {
  if (opt_.KickReport) opt_.KickReport();
}
bool Operations::person() const {
  return opt_.Person ? opt_.Person() : !opt_.Service;
}

void Operations::Kick() {
  kick_.Send();
}

void Operations::Run(const Context& ctx) {
  RunLoop(ctx, {.every = 1min, .kick = &kick_}, [&] { opTick(ctx); });
}

// A Report override wins over the client. With neither, the returned function is empty, which
// callers must test before use. The lambda keeps the raw client pointer, so the client has to
// outlive the sender.
Operations::Sender Operations::sender() const {
  if (opt_.Report) return opt_.Report;
  if (!opt_.Client) return {};
  return [client = opt_.Client](const Context& ctx, const std::string& uuid, const std::string& status,
                                const std::string& error, const std::string& detail) {
    return api::ReportOperation(ctx, *client, uuid, status, error, detail);
  };
}

// Decides without changing anything. At most one of Fix, Skip and Err is set on return; all three
// empty means the queue is already as ordered.
Operations::Prepared Operations::prepareOperation(const Context& ctx, const api::Operation& op) {
  Prepared out;
  Result<std::vector<QueueHealth>> queues = opt_.Queues ? opt_.Queues(ctx) : QueueHealths(ctx);
  if (!queues) {
    out.Err = Errorf("no se han podido leer las colas: %w", queues.error());
    return out;
  }
  // Names must match exactly. The pointer leads into the local list, so the FixSpec has to carry
  // its own strings out of this method.
  auto find = [&](const std::string& name) -> const QueueHealth* {
    for (const QueueHealth& q : *queues) {
      if (q.Name == name) return &q;
    }
    return nullptr;
  };
  // An order without a serial passes with no network read.
  auto serialAt = [&](const std::string& address) {
    if (op.Serial.empty()) return true;
    Error e =
        opt_.CheckSerial ? opt_.CheckSerial(ctx, address, op.Serial) : checkSerialAt(ctx, address, op.Serial);
    return !e;
  };
  const QueueHealth* q = find(op.Queue);
  const std::string gone = "la cola «" + op.Queue + "» ya no está en este equipo";

  if (op.Kind == "repoint") {
    if (!q) {
      out.Skip = gone;
    } else if (op.To == q->Host) {
      // already there
    } else if (!q->Host.empty()) {
      if (serialAt(op.To))
        out.Fix = FixSpec{.Action = "repoint", .Queue = q->Name, .From = q->Host, .To = op.To};
      else
        out.Skip = "en " + op.To + " no contesta la impresora con su número de serie desde este equipo";
    } else {
      out.Skip = "«" + op.Queue + "» no va por IP: no se toca";
    }
    return out;
  }
  // The name is judged first, so an address in To fails even when the queue is missing. The
  // comparison ignores letter case and one trailing dot: a host of "Printer.LAN." is already
  // "printer.lan". Resolving comes before the serial check, which needs a name that leads
  // somewhere.
  if (op.Kind == "use_name") {
    if (!IsHostName(op.To)) {
      out.Err = Errorf("«%s» no es un nombre de red", op.To);
    } else if (!q) {
      out.Skip = gone;
    } else if (std::string_view host = q->Host;
               strutil::EqualFold(host.ends_with('.') ? host.substr(0, host.size() - 1) : host, op.To)) {
      // already by name
    } else if (resolveWith(ctx, opt_.Resolve, op.To).empty()) {
      out.Skip = "este equipo no resuelve «" + op.To + "»: sigue por IP";
    } else if (!serialAt(op.To)) {
      out.Skip = "en «" + op.To +
                 "» no contesta la impresora con su número de serie desde este equipo: sigue por IP";
    } else if (q->WSD) {
      // WSD is tested before Host, so a WSD queue gets a new TCP port even if it also reports a
      // host.
      out.Fix = FixSpec{.Action = "wsd_to_tcp", .Queue = q->Name, .Host = op.To};
    } else if (!q->Host.empty()) {
      out.Fix = FixSpec{.Action = "repoint", .Queue = q->Name, .From = q->Host, .To = op.To};
    } else {
      out.Skip = "«" + op.Queue + "» no va por IP ni por WSD: no se toca";
    }
    return out;
  }
  if (op.Kind == "remove_duplicates") {
    // A missing queue is the wanted result here, so it counts as done, whereas the other kinds
    // skip it.
    if (!q) return out;  // already gone
    // The copy goes only if the queue to keep is named, is a different one and exists now;
    // otherwise the removal could take the last queue for that printer.
    if (!op.Keep.empty() && op.Keep != op.Queue && find(op.Keep))
      out.Fix = FixSpec{.Action = "remove", .Queue = q->Name};
    else
      out.Skip = "no está «" + op.Keep + "», la que se queda: no se quita «" + op.Queue + "»";
    return out;
  }
  out.Err = Errorf("operación desconocida: %s", op.Kind);
  return out;
}

Error Operations::applyOpFix(const Context& ctx, const FixSpec& spec) {
  return opt_.Fix ? opt_.Fix(ctx, spec) : FixQueue(ctx, spec);
}

void Operations::answerOperation(const Context& ctx, const Sender& send, const std::string& status,
                                 const std::string& error, const api::Operation& op,
                                 const std::string& detail) {
  opt_.Log.Info(
      "operations: answered",
      {{"kind", op.Kind}, {"queue", op.Queue}, {"status", status}, {"error", error}, {"detail", detail}});
  // Sent without the lock, since the call may be slow. On refusal the tables stay as they were, so
  // an operation answered by a pass is tried again at a later one while it is listed.
  if (Error e = send(ctx, op.UUID, status, error, detail)) {
    opt_.Log.Warn("operations: the Tarnel did not take the answer", {{"error", e.Text()}});
    return;
  }
  std::lock_guard lock(t_->mu);
  t_->handled[op.UUID] = now();
  t_->waiting.erase(op.UUID);
  t_->failed.erase(op.UUID);
}

void Operations::waitForPerson(const Context& ctx, const Sender& send, const Waiting& w) {
  {
    // Recorded before the notice is sent, so the person can run the operation even if the Tarnel
    // did not take the notice.
    std::lock_guard lock(t_->mu);
    t_->waiting[w.Op.UUID] = w;
  }
  if (Error e = send(ctx, w.Op.UUID, "waiting_user", "", ""))
    opt_.Log.Warn("operations: the Tarnel did not take «waiting for the person»", {{"error", e.Text()}});
  changed();
}

void Operations::opTick(const Context& ctx) {
  Sender send = sender();
  if (!send) return;
  std::vector<api::Operation> ops = opt_.Wanted ? opt_.Wanted() : std::vector<api::Operation>{};
  std::set<std::string> listed;
  for (const api::Operation& op : ops) listed.insert(op.UUID);
  {
    std::lock_guard lock(t_->mu);
    // Waiting and failed entries live as long as the order is listed. Handled ones go by age
    // instead, because an answered order may stay listed for a while and must not be repaired
    // again.
    std::erase_if(t_->waiting, [&](const auto& e) { return !listed.contains(e.first); });
    std::erase_if(t_->failed, [&](const auto& e) { return !listed.contains(e.first); });
    SysTime t = now();
    std::erase_if(t_->handled, [&](const auto& e) { return t - e.second > 24h; });
  }
  bool any = false;
  for (const api::Operation& op : ops) {
    {
      std::lock_guard lock(t_->mu);
      if (t_->handled.contains(op.UUID) || t_->waiting.contains(op.UUID) || t_->running.contains(op.UUID))
        continue;
    }
    // Set only for unsettled operations, so a pass with nothing new triggers neither a window
    // update nor a report.
    any = true;
    Prepared p = prepareOperation(ctx, op);
    if (p.Err) {
      answerOperation(ctx, send, "failed", p.Err.Text(), op, "");
    } else if (!p.Skip.empty()) {
      answerOperation(ctx, send, "skipped", "", op, p.Skip);
    } else if (!p.Fix) {
      // The detail text tells "already so" apart from a repair just made, which is answered with
      // an empty detail.
      answerOperation(ctx, send, "done", "", op, std::string(kAlreadySoText));
    } else if (person()) {
      waitForPerson(ctx, send, {.Op = op, .Fix = *p.Fix});
    } else if (Error e = applyOpFix(ctx, *p.Fix)) {
      answerOperation(ctx, send, "failed", e.Text(), op, "");
    } else {
      answerOperation(ctx, send, "done", "", op, "");
    }
  }
  if (any) {
    changed();
    kickReport();
  }
}

std::vector<PendingOperationView> Operations::pendingOperationViews() {
  std::lock_guard lock(t_->mu);
  std::vector<PendingOperationView> out;
  for (const auto& [uuid, w] : t_->waiting) {
    PendingOperationView v{.UUID = uuid, .Kind = w.Op.Kind, .Queue = w.Op.Queue, .What = operationLine(w.Op)};
    // Running hides an earlier failure. The stable sort below keeps operations on the same queue
    // in uuid order, as the map gives them.
    if (t_->running.contains(uuid)) {
      v.State = "running";
    } else if (auto f = t_->failed.find(uuid); f != t_->failed.end()) {
      v.State = "failed";
      v.Error = f->second;
    } else {
      v.State = "waiting";
    }
    out.push_back(std::move(v));
  }
  std::stable_sort(out.begin(), out.end(), [](const PendingOperationView& a, const PendingOperationView& b) {
    return a.Queue < b.Queue;
  });
  return out;
}

Error Operations::RunPendingOperation(const Context& ctx, const std::string& uuid) {
  Sender send = sender();
  if (!send) return api::ErrNotConnected;
  api::Operation op;
  {
    // Checking and marking under one lock keeps two calls from running the same operation. The
    // operation is copied because a pass may erase its entry once the lock is free.
    std::lock_guard lock(t_->mu);
    auto w = t_->waiting.find(uuid);
    if (w == t_->waiting.end()) return NewError(std::string(kOpNotPendingText));
    if (t_->running.contains(uuid)) return NewError(std::string(kOpRunningText));
    t_->running.insert(uuid);
    t_->failed.erase(uuid);
    op = w->second.Op;
  }
  changed();
  // The queues may have changed while the operation waited, so the repair stored with it is not
  // reused.
  Prepared p = prepareOperation(ctx, op);
  Error err = p.Err;
  if (!err && p.Skip.empty() && p.Fix)
    err = opt_.Elevated ? opt_.Elevated(ctx, *p.Fix) : fixElevated(ctx, *p.Fix, opt_.Elevate);
  {
    std::lock_guard lock(t_->mu);
    t_->running.erase(uuid);
  }
  if (Is(err, ErrAdminDeclined)) {
    // If the order was withdrawn during the prompt, no failure is kept for it.
    std::lock_guard lock(t_->mu);
    // Still listed: the person may try again; nothing goes to the Tarnel.
    if (t_->waiting.contains(uuid)) t_->failed[uuid] = err.Text();
  } else if (err) {
    answerOperation(ctx, send, "failed", err.Text(), op, "");
  } else if (!p.Skip.empty()) {
    answerOperation(ctx, send, "skipped", "", op, p.Skip);
  } else {
    answerOperation(ctx, send, "done", "", op, "");
  }
  kickReport();
  changed();
  return err;
}

}  // namespace tarnel::print
