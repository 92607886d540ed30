#pragma once
// Real trees in a temporary folder, the engine's configuration set for one run, and a
// comparison of source and target (type, content, mode, owner, times, links).

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

#include "zadozirad/src/DirectoryEnumerator.h"
#include "zadozirad/src/IndexFileIo.h"
#include "zadozirad/src/LogIgnoreErrors.h"
#include "zadozirad/src/SC_Exc.h"
#include "zadozirad/src/VolumeMap.h"
#include "zadozirad/src/WorkItem.h"
#include "zadozirad/src/WorkItemData.h"
#include "zadozirad/src/WorkProducer.h"
#include "zadozirad/src/WorkQueue.h"
#include "zadozirad/src/ZadozIradConfig.h"
#include "zadozirad/src/path_filter.h"

// The configuration's private parts that the option initialisation fills.
class ZadozIradConfigTestAccess {
public:
    static void setIndex(ZadozIradConfig& c, std::shared_ptr<IndexFileIo> index) { c.index_fileio_ = std::move(index); }
    static void setVolumeMap(ZadozIradConfig& c, VolumeMapPtr vm) { c.volumeMap_ = std::move(vm); }
    static void ignoreNames(ZadozIradConfig& c) {
        c.ignored_files_.insert(".keldora");
        c.ignored_files_.insert("lost+found");
    }
};

namespace producer_test {

namespace fs = boost::filesystem;

inline ZadozIradConfig& config() { return KeldoraSingleton<ZadozIradConfig>::ref(); }

class Trees : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/producer_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        src_ = dir_ / "src";
        tgt_ = dir_ / "tgt";
        fs::create_directories(src_);
        fs::create_directories(tgt_ / ".keldora");
        auto& p = config().props();
        p.source_ = src_;
        p.target_ = tgt_;
        p.keldora_dir_ = tgt_ / ".keldora";
        p.snapshot_ = false;
        p.snapshot_root_.clear();
        p.changeList_.clear();
        p.rootpath_.clear();
        p.block_device_copy_ = false;
        p.disable_threading_ = false;
        p.scanThreadCount_ = 4;
        p.statThreadCount_ = 4;
        p.ioThreadCount_ = 4;
        p.chunk_size_ = 1 << 20;
        p.min_split_size_ = 1 << 20;
        p.sparse_threshold_ = 5 << 20;  // the option's default: holes over 5 MiB stay holes
        p.noDelete_ = false;
        p.is_restore_ = false;
        p.bdd_ = false;
        p.excludes_.clear();
        p.includes_.clear();
        p.path_filter_.reset(new path_filter());
        ZadozIradConfigTestAccess::setVolumeMap(config(), nullptr);
        ZadozIradConfigTestAccess::ignoreNames(config());
        config().pathFilter().setSourcePath(src_);
        config().pathFilter().setTargetPath(tgt_);
        KeldoraLogger& logger = KeldoraSingleton<KeldoraLogger>::ref();
        logger.init(&log_);
        for (int c = 0; c < KELDORA_CATEGORY_COUNT; ++c)
            logger.setLogLevel(static_cast<KELDORA_LOGGER_CATEGORY>(c), KELDORA_INFO, true);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Empties the target (the root itself stays: the engine keeps it open).
    void clearTarget() {
        for (fs::directory_iterator it(tgt_), end; it != end; ++it)
            fs::remove_all(it->path());
        fs::create_directories(tgt_ / ".keldora");
    }

    // The run's producer on this thread, its items on four worker threads; the producer's
    // result, or -2 when a work item failed.
    int runEngine() {
        KeldoraSingleton<HardlinkMap>::free(); // as the engine's entry does after a run
        auto queue = std::make_shared<WorkQueue>(200);
        std::atomic<bool> failed{false};
        std::vector<std::thread> workers;
        for (int i = 0; i < 4; ++i)
            workers.emplace_back([&] {
                WorkItemPtr item;
                while (item || queue->take(item)) {
                    if (onTake_)
                        onTake_(*item);
                    // As the engine's workers do: the entry's index record goes out when
                    // its last step is done, and a failed step keeps it out.
                    WorkItemDataPtr data = item->getWorkItemData();
                    try {
                        item->run();
                        item->complete();
                        if (data)
                            data->itemDone(item->getId());
                    } catch (const std::exception& e) {
                        failed = true;
                        if (data)
                            data->setEntryFailed();
                        ADD_FAILURE() << "work item failed: " << e.what();
                    }
                    item = queue->finished(std::move(item));
                    queue->notify();
                }
                queue->notify();
            });
        int result = -3;
        const WorkProducerPtr producer = WorkProducer::create(queue);
        std::atomic<bool> produced{false};
        std::thread beside;
        if (besideProducer_)
            beside = std::thread([&] { besideProducer_(*producer, produced); });
        try {
            result = producer->run();
        } catch (const IgnoredErrorException& e) {
            result = e.exitCode();
        } catch (const ShutdownException& e) {
            result = e.exitCode();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "producer failed: " << e.what();
        }
        produced = true;
        if (beside.joinable())
            beside.join();
        queue->close();
        for (auto& t : workers)
            t.join();
        return failed ? -2 : result;
    }

    static void write(const fs::path& p, const std::string& content) {
        fs::create_directories(p.parent_path());
        std::ofstream(p.string(), std::ios::binary | std::ios::trunc) << content;
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p.string(), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // One line per entry below root: type, mode, owner, mtime (ns), size/content or link target.
    static std::map<std::string, std::string> describe(const fs::path& root) {
        std::map<std::string, std::string> out;
        for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
            const fs::path p = it->path();
            const std::string rel = p.string().substr(root.string().size());
            if (rel == "/.keldora" || rel.compare(0, 10, "/.keldora/") == 0)
                continue;
            struct stat st;
            ::lstat(p.c_str(), &st);
            std::ostringstream d;
            d << std::oct << st.st_mode << std::dec << " " << st.st_uid << ":" << st.st_gid;
            if (!S_ISLNK(st.st_mode))
                d << " t" << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
            if (S_ISREG(st.st_mode))
                d << " [" << read(p) << "]";
            if (S_ISLNK(st.st_mode))
                d << " -> " << fs::read_symlink(p).string();
            out[rel] = d.str();
        }
        return out;
    }
    bool logged(const std::string& s) const { return log_.str().find(s) != std::string::npos; }

    fs::path dir_, src_, tgt_;
    std::stringstream log_;
    std::function<void(WorkItem&)> onTake_;  // sees every item a worker takes, before it runs
    // Runs on a thread of its own while the producer runs; the flag is set once it has returned.
    std::function<void(WorkProducer&, const std::atomic<bool>& produced)> besideProducer_;
};

} // namespace producer_test
