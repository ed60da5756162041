/*
 * Mounts the one attached CD-ROM image read-only on a directory made for it, and later takes both
 * the mount and the directory away. A failed mount removes its directory itself, so the caller
 * owes an unmount only after a success. Recursive deletion is limited to directories that
 * IsOwnMountPoint accepts, whatever path is passed in.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "server/logger/logger.h"
#include "server/upgrade/iso/iso.h"
#include "server/util/exec/exec.h"
#include "server/util/file/file.h"

namespace zelc::upgrade::iso {

namespace {

// The CD-ROM devices "/dev/cdrom*" (under the root prefix), sorted.
Result<std::vector<std::string>> Devices() {
  const std::string dev = util::file::Name("/dev");
  std::vector<std::string> out;
  DIR* d = ::opendir(dev.c_str());
  if (d == nullptr) {
    // A missing device directory counts as having no devices, which MountISO then reports as no
    // ISO attached.
    if (errno == ENOENT) return out;
    return Fail(Error::FromErrno("open", dev, errno));
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // Each matching entry counts as a device, whether or not two of them lead to the same drive:
    // "cdrom" and "cdrom1" give two, and MountISO refuses that.
    if (name.starts_with("cdrom")) out.push_back(dev + "/" + std::string(name));
  }
  ::closedir(d);
  // readdir returns entries in no set order; sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// Only a mount point of the manager's own is ever removed recursively.
void deleteDir(const Context& ctx, const std::string& dir) {
  auto log = logger::WithCtxOpID(ctx);
  if (!internal::IsOwnMountPoint(dir)) {
    log.Errorf("Error while cleaning up mount directory: {} is not a mount point of the payload staging",
               logger::Truncated(dir));
    return;
  }
  // A failure is only logged, because the caller is already returning the mount error that led
  // here.
  auto r = util::exec::RunOptions(ctx, {}, util::exec::Program(kSudo), {"/usr/bin/rm", "-rf", dir});
  if (!r.ok()) log.Errorf("Error while cleaning up mount directory: {}",
                          logger::TruncatedError(r.status.error().Text()));
}

}  // namespace

Result<std::string> MountISO(const Context& ctx, const std::string& mountPoint) {
  auto log = logger::WithCtxOpID(ctx);
  std::string mp = mountPoint;
  if (mp.empty()) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    // The time in milliseconds gives each attempt a directory name of its own. A caller that
    // passes its own path has to pick one that IsOwnMountPoint accepts, or the directory will not
    // be removed later.
    mp = util::file::Name(std::string(kWorkDir), fmt::format("{}{}", kMountPrefix, ms.count()));
  }
  auto devices = Devices();
  if (!devices) {
    log.Errorf("Error while finding attached ISOs: {}", logger::TruncatedError(devices.error().Text()));
    return Fail(devices.error());
  }
  if (devices->empty()) {
    log.Error("No attached ISOs found");
    return Fail(NewError(ErrNoISO, "No iso is attached to cdrom"));
  }
  if (devices->size() > 1) {
    log.Errorf("More than one attached ISOs found: {}", devices->size());
    return Fail(NewError(ErrMultipleISOs, "Multiple ISOs are attached to cdrom"));
  }
  // The directory gets no permission bits, and once mounted the image's own root shows in its
  // place. EEXIST is accepted so that a directory passed in may already be there.
  if (::mkdir(mp.c_str(), 0) != 0 && errno != EEXIST) {
    Error e = Error::FromErrno("mkdir", mp, errno);
    log.Errorf("Error while creating mount-point: {}", logger::TruncatedError(e.Text()));
    return Fail(e);
  }
  // ExecMount has already logged the error and tried to remove the directory, so it is only passed
  // on.
  if (auto s = ExecMount(ctx, mp, devices->front()); !s) return Fail(s.error());
  return mp;
}

Status ExecMount(const Context& ctx, const std::string& mountPoint, const std::string& device) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("mounting device: {} at location :{}", logger::Truncated(device), logger::Truncated(mountPoint));
  auto r = util::exec::RunOptions(ctx, {}, "/bin/mount", {"-o", "ro", device, mountPoint});
  if (!r.ok()) {
    // mount exits with 32 when the mount itself failed, which is reported as an invalid device.
    // Other failures keep their own error and have their output logged.
    if (r.ExitCode() == 32) {
      log.Error("Invalid device attached to cdrom. Cannot perform mount. Cleaning up directory");
      deleteDir(ctx, mountPoint);
      return Fail(NewError(ErrInvalidDevice, "invalid device attached to cdrom"));
    }
    const Error e = r.status.error();
    logger::LogOutputAndError(log, pkg::logger::Level::Error, r.output, &e, "Error while mounting iso");
    deleteDir(ctx, mountPoint);
    return Fail(e);
  }
  logger::LogOutputAndError(log, pkg::logger::Level::Info, r.output, nullptr, "Successfully mounted ISO with result");
  return Ok();
}

Status ExecUmount(const Context& ctx, const std::string& mountPoint) {
  auto log = logger::WithCtxOpID(ctx);
  struct stat st{};
  // An empty or vanished mount point counts as success, so a clean-up can be repeated. If stat
  // fails for another reason, the unmount is still tried.
  if (mountPoint.empty() || (::stat(mountPoint.c_str(), &st) != 0 && errno == ENOENT)) {
    log.Info("Mount point does not exist. Skipping cleanup");
    return Ok();
  }
  auto r = util::exec::RunOptions(ctx, {}, "/bin/umount", {mountPoint});
  if (!r.ok()) {
    const Error e = r.status.error();
    logger::LogOutputAndError(log, pkg::logger::Level::Error, r.output, &e, "Error while un-mounting iso");
    return Fail(e);
  }
  // The image is already unmounted here, so an error from this point on means that the directory
  // was left behind, not the mount.
  if (!internal::IsOwnMountPoint(mountPoint)) {
    Error e(fmt::format("{} is not a mount point of the payload staging", mountPoint));
    log.Errorf("Error while cleaning mount point: {} with err: {}",
               logger::Truncated(mountPoint), logger::TruncatedError(e.Text()));
    return Fail(e);
  }
  // Runs only after a successful unmount; with the image still mounted, the recursive delete would
  // descend into its files.
  auto rm = util::exec::RunOptions(ctx, {}, util::exec::Program(kSudo), {"/usr/bin/rm", "-rf", mountPoint});
  if (!rm.ok()) {
    log.Errorf("Error while cleaning mount point: {} with err: {}",
               logger::Truncated(mountPoint), logger::TruncatedError(rm.status.error().Text()));
    return Fail(rm.status.error());
  }
  logger::LogOutputAndError(log, pkg::logger::Level::Info, r.output, nullptr, "Successfully unmounted ISO with result");
  return Ok();
}

}  // namespace zelc::upgrade::iso
