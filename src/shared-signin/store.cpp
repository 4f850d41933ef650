#include "shared-signin/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include "common/posix.h"
#include "shared-signin/lock.h"
#include "shared-signin/record.h"
#include "shared-signin/shared_dir.h"

namespace kelmi::signin {
namespace {

// Writes max(now, previous + 1) into "signed-out-at", so every sign-out leaves a larger value than
// the one before it, also when the clock went back. Every error is ignored.
void write_signed_out_marker(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const std::int64_t now = now_ms();
    const std::int64_t previous = read_signed_out_at(dir);
    const std::int64_t next =
        previous == std::numeric_limits<std::int64_t>::max() ? previous : std::max(now, previous + 1);

    const auto dir_fd = open_shared_dir(dir);
    if (!dir_fd) return;
    // Without blocking: a FIFO planted there would otherwise hold this open, and the device lock,
    // until someone reads it. Only a regular file is written.
    int fd = -1;
    do {
        fd = ::openat(dir_fd->get(), SIGNED_OUT_FILE.data(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return;
    const UniqueFd file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    (void)write_all(fd, std::to_string(next) + "\n");
}

}  // namespace

SignInStore open_signin_store(const SignInIds& ids) {
    return open_signin_store(ids, shared_dir());
}

SignInStore open_signin_store(const SignInIds& ids, std::filesystem::path dir) {
    return SignInStore{vault_ids(ids.vault_service), std::move(dir), SIGNIN_LOCK_TIMEOUT,
                       signin_client(ids.web_origin)};
}

Result<bool, SignInError> sign_out_everywhere(const SignInStore& store) {
    auto lock = lock_device(store.shared_dir, store.lock_timeout);
    if (!lock) return Err(SignInError::busy());

    auto record = read_shared_record(store.ids);
    if (!record) return Err(SignInError::no_vault());
    const bool had_record = record->has_value();
    if (had_record) post_logout(store.client, (*record)->refresh_token());

    // Also removes an entry that did not read as a valid record.
    if (!vault_clear(store.ids)) return Err(SignInError::no_vault());

    write_signed_out_marker(store.shared_dir);
    lock->release();
    return had_record;
}

}  // namespace kelmi::signin
