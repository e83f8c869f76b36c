// The window's operations on watched folders: each acts on the Tarnel and on
// this computer's folder registry together, so that the folder the Tarnel
// publishes next passes vetting and gets its watcher.
#include <filesystem>
#include <system_error>

#include "internal/agent/session.hpp"
#include "internal/vetting/vetting.hpp"
#include "internal/watch/watch.hpp"

namespace tarnel::agent {

namespace {

bool isDirectory(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(std::filesystem::path(std::u8string(path.begin(), path.end())), ec);
}

}  // namespace

Result<api::Folder> Session::AddFolder(const Context& ctx, const api::FolderInput& in) {
  if (!isDirectory(in.Path)) return Fail(Errorf("«%s» no es una carpeta de este equipo", in.Path));
  if (Error e = vetting::CheckFolder(in.Path, vetting::OwnFolders(*host_.Cfg))) return Fail(e);

  Result<api::Folder> created = api::CreateFolder(ctx, client, in);
  if (!created) return created;

  vetting::allowFolder(*host_.Cfg,
                       {.Kind = std::string(vetting::KindWatch),
                        .UUID = created->UUID,
                        .Path = in.Path,
                        .AllowDelete = in.AfterSend == "delete",
                        .KeepDays = in.KeepDays,
                        .Identity = watch::FolderIdentity(in.Path).value_or("")},
                       host_.Log);
  KickRefresh();
  return created;
}

Error Session::UpdateFolder(const Context& ctx, const std::string& uuid, const api::FolderPatch& patch) {
  Result<api::Folder> updated = api::UpdateFolder(ctx, client, uuid, patch);
  if (!updated) return updated.error();

  // The registry keeps only what this computer decides: whether originals may
  // be deleted here and how long they stay. The rest lives on the Tarnel.
  if (std::optional<config::LocalFolder> entry = host_.Cfg->FolderByUUID(vetting::KindWatch, uuid)) {
    if (patch.AfterSend) entry->AllowDelete = *patch.AfterSend == "delete";
    if (patch.KeepDays) entry->KeepDays = *patch.KeepDays;
    vetting::allowFolder(*host_.Cfg, std::move(*entry), host_.Log);
  }
  KickRefresh();
  return {};
}

Error Session::RemoveFolder(const Context& ctx, const std::string& uuid) {
  if (Error e = api::DeleteFolder(ctx, client, uuid)) return e;
  vetting::forgetFolder(*host_.Cfg, vetting::KindWatch, uuid, host_.Log);
  KickRefresh();
  return {};
}

}  // namespace tarnel::agent
