// Work item ids, readiness by id, waits for completion, and the bounded work queue.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "zadozirad/src/WorkItem.h"
#include "zadozirad/src/WorkQueue.h"

namespace {

class TestItem : public WorkItem {
public:
    void run() override {}
};

WorkItemPtr make() { return std::make_shared<TestItem>(); }

}  // namespace

TEST(WorkItemCore, IdsIncreaseAndReadinessFollowsDestruction) {
    WorkItemPtr a = make();
    WorkItemPtr b = make();
    EXPECT_EQ(b->getId(), a->getId() + 1);
    EXPECT_TRUE(a->isReady());

    WorkItemPtr c = make();
    c->addDependency(a);
    c->addDependency(InvalidWorkItemId);
    c->addDependency(WorkItemId_t(b->getId() + 1000));  // never issued: does not block
    EXPECT_FALSE(c->isReady());
    a->run();  // running does not complete an item
    EXPECT_FALSE(c->isReady());
    const WorkItemId_t aId = a->getId();
    a.reset();
    EXPECT_TRUE(c->isReady());
    EXPECT_GT(make()->getId(), c->getId());  // ids are never reused
    (void)aId;
}

TEST(WorkItemCore, RemoveCompletedKeepsOrderOfSurvivors) {
    WorkItemPtr a = make(), b = make(), c = make();
    std::vector<WorkItemId_t> ids = {c->getId(), a->getId(), b->getId()};
    b.reset();
    WorkItem::removeCompletedWorkItems(ids);
    EXPECT_EQ(ids, (std::vector<WorkItemId_t>{c->getId(), a->getId()}));
    std::vector<WorkItemId_t> none;
    WorkItem::removeCompletedWorkItems(none);
    EXPECT_TRUE(none.empty());
}

TEST(WorkItemCore, WaitsReturnWhenItemsAreGoneOrStopIsSet) {
    WorkItem::waitUntilComplete({});
    std::atomic<bool> stop{true};
    {
        WorkItemPtr held = make();
        EXPECT_FALSE(WorkItem::waitUntilAllComplete(stop));  // a live item and stop set
        std::set<WorkItemId_t> ids = {held->getId()};
        std::thread releaser([&held] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            held.reset();
        });
        WorkItem::waitUntilComplete(ids);
        releaser.join();
    }
    EXPECT_TRUE(WorkItem::waitUntilAllComplete(stop));  // nothing live wins over stop
}

TEST(WorkQueue, TakesOldestReadyEntryAndKeepsOrder) {
    WorkQueue q(10);
    WorkItemPtr blocker = make();
    WorkItemPtr first = make(), second = make(), third = make();
    first->addDependency(blocker);
    std::vector<WorkItemPtr> items = {first, second, third};
    ASSERT_TRUE(q.put(items));
    EXPECT_TRUE(items.empty());
    const WorkItemId_t firstId = first->getId(), secondId = second->getId(), thirdId = third->getId();
    first.reset();
    second.reset();
    third.reset();

    WorkItemPtr got;
    ASSERT_TRUE(q.take(got));
    EXPECT_EQ(got->getId(), secondId);
    ASSERT_TRUE(q.take(got));
    EXPECT_EQ(got->getId(), thirdId);
    got.reset();

    // Only the blocked entry is left: a taker waits until its dependency goes and a notify follows.
    std::atomic<bool> taken{false};
    std::thread taker([&] {
        WorkItemPtr w;
        if (q.take(w) && w->getId() == firstId) taken = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(taken.load());
    blocker.reset();
    q.notify();
    taker.join();
    EXPECT_TRUE(taken.load());
}

TEST(WorkQueue, FullQueueBlocksUntilTakeOrClose) {
    WorkQueue q(2);
    ASSERT_TRUE(q.put(make()));
    ASSERT_TRUE(q.put(make()));
    std::atomic<int> putResult{-1};
    std::thread producer([&] { putResult = q.put(make()) ? 1 : 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(putResult.load(), -1);
    WorkItemPtr w;
    ASSERT_TRUE(q.take(w));
    producer.join();
    EXPECT_EQ(putResult.load(), 1);

    std::thread refused([&] { putResult = q.put(make()) ? 1 : 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    q.close();
    refused.join();
    EXPECT_EQ(putResult.load(), 0);

    // A closed queue still hands out what it holds, then reports closed.
    ASSERT_TRUE(q.take(w));
    ASSERT_TRUE(q.take(w));
    EXPECT_FALSE(q.take(w));
    EXPECT_FALSE(q.put(make()));
}

TEST(WorkQueue, RefusedVectorKeepsTheUnqueuedEntries) {
    WorkQueue q(5);
    q.close();
    std::vector<WorkItemPtr> items = {make(), make()};
    EXPECT_FALSE(q.put(items));
    EXPECT_EQ(items.size(), 2u);
    EXPECT_TRUE(items[0] && items[1]);
    std::vector<WorkItemPtr> empty;
    EXPECT_TRUE(q.put(empty));
    EXPECT_EQ(q.getEmptyTime(), 0u);  // no empty period ended with a put
}

TEST(WorkQueueTest, ChainsLinkOnlyWhenEachStepWaitsForTheOneBeforeAndTheCommonIds) {
    const WorkItemPtr parent = make();
    const std::vector<WorkItemId_t> common = {parent->getId()};
    auto chain = [&](bool linked) {
        std::vector<WorkItemPtr> items = {make(), make(), make()};
        for (size_t i = 0; i < items.size(); ++i) {
            items[i]->addDependency(common);
            if (i > 0) items[i]->addDependency(linked ? items[i - 1] : items[0]);
        }
        return items;
    };
    std::vector<WorkItemPtr> items = chain(true);
    ASSERT_TRUE(WorkItem::linkChain(items, common));
    EXPECT_EQ(items[0]->takeSuccessor(), items[1]);
    EXPECT_EQ(items[1]->takeSuccessor(), items[2]);
    EXPECT_EQ(items[2]->takeSuccessor(), nullptr);

    // The third step waits for the first, not the second: ranges of one file.
    items = chain(false);
    EXPECT_FALSE(WorkItem::linkChain(items, common));
    EXPECT_EQ(items[0]->takeSuccessor(), nullptr);
    // A step waiting for an item of another file.
    items = chain(true);
    WorkItemPtr other = make();
    items[2]->addDependency(other);
    EXPECT_FALSE(WorkItem::linkChain(items, common));
    EXPECT_FALSE(WorkItem::linkChain({items[0]}, common));
}

TEST(WorkQueueTest, FinishedHandsOverAReadySuccessorAndQueuesABlockedOneWithoutWaitingForRoom) {
    WorkQueue q(1);
    WorkItemPtr filler = make();
    ASSERT_TRUE(q.put(filler));  // the queue is full

    WorkItemPtr first = make(), second = make();
    second->addDependency(first);
    first->setSuccessor(second);
    const WorkItemId_t secondId = second->getId();
    second.reset();
    WorkItemPtr next = q.finished(std::move(first));
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->getId(), secondId);
    EXPECT_EQ(q.size(), 1u);

    // A successor that still waits for something else goes into the full queue.
    WorkItemPtr blocker = make(), third = make();
    next->setSuccessor(third);
    third->addDependency(next);
    third->addDependency(blocker);
    const WorkItemId_t thirdId = third->getId();
    third.reset();
    EXPECT_EQ(q.finished(std::move(next)), nullptr);
    EXPECT_EQ(q.size(), 2u);
    WorkItemPtr got;
    ASSERT_TRUE(q.take(got));
    EXPECT_EQ(got, filler);
    blocker.reset();
    ASSERT_TRUE(q.take(got));
    EXPECT_EQ(got->getId(), thirdId);
    EXPECT_EQ(q.finished(std::move(got)), nullptr);
}

TEST(WorkQueueTest, DeferredWakesNeverLeaveTheProducerWaitingOnASleepingWorker) {
    // One worker, asleep in take before anything is put. Inside the scope the producer
    // fills the queue past its room and then waits for an item it put: both waits give
    // the held-back wake-up first, or the run would hang here.
    WorkQueue q(1);
    std::atomic<int> ran{0};
    std::thread worker([&] {
        WorkItemPtr item;
        while (item || q.take(item)) {
            ++ran;
            item = q.finished(std::move(item));
        }
    });
    {
        WorkQueue::DeferredWakes wakes(q);
        std::vector<WorkItemPtr> items = {make(), make(), make()};
        const WorkItemId_t last = items.back()->getId();
        ASSERT_TRUE(q.put(items));  // the second waits for room
        WorkItem::waitUntilComplete({last});
        EXPECT_EQ(ran.load(), 3);
        // Held back until the scope ends.
        ASSERT_TRUE(q.put(make()));
    }
    std::atomic<bool> stop{false};
    EXPECT_TRUE(WorkItem::waitUntilAllComplete(stop));
    q.close();
    worker.join();
    EXPECT_EQ(ran.load(), 4);
}

TEST(WorkItemCore, DependenciesAddedInAnyOrderAreKeptOnceAndAllBlock) {
    std::vector<WorkItemPtr> deps = {make(), make(), make(), make(), make()};
    WorkItemPtr item = make();
    item->addDependency(deps[3]);
    item->addDependency(deps[1]);  // before the last one added
    item->addDependency(deps[3]);
    item->addDependency(std::vector<WorkItemId_t>{deps[4]->getId(), deps[0]->getId(), deps[1]->getId()});
    item->addDependency(std::vector<WorkItemId_t>{deps[2]->getId()});
    std::set<WorkItemId_t> all;
    for (const WorkItemPtr& d : deps) all.insert(d->getId());
    EXPECT_EQ(item->getDependencies(), all);
    // Each one holds the item back until the last of them completes, in whatever order.
    for (size_t i : {2u, 0u, 4u, 1u, 3u}) {
        EXPECT_FALSE(item->isReady());
        deps[i].reset();
    }
    EXPECT_TRUE(item->isReady());
}

TEST(WorkQueueTest, SmallFileChainsOfABatchCrossTheQueueAsOneEntryInOrder) {
    // Chains of two steps, as a small file's; 70 of them in one batch: the first 64 go in
    // as one entry when the limit is reached, the other 6 when the batch ends.
    WorkQueue q(200);
    std::vector<WorkItemId_t> order;
    {
        WorkQueue::DeferredWakes wakes(q);
        for (int i = 0; i < 70; ++i) {
            WorkItemPtr first = make(), second = make();
            second->addDependency(first);
            first->setSuccessor(second);
            order.push_back(first->getId());
            order.push_back(second->getId());
            ASSERT_TRUE(q.putChained(first));
            EXPECT_EQ(q.size(), i < 63 ? 0u : 1u);
        }
    }
    EXPECT_EQ(q.size(), 2u);
    // Outside a batch a chain goes straight in.
    WorkItemPtr alone = make();
    order.push_back(alone->getId());
    ASSERT_TRUE(q.putChained(alone));
    alone.reset();
    EXPECT_EQ(q.size(), 3u);

    std::vector<WorkItemId_t> ran;
    for (int entry = 0; entry < 3; ++entry) {
        WorkItemPtr item;
        ASSERT_TRUE(q.take(item));
        while (item) {
            ran.push_back(item->getId());
            item = q.finished(std::move(item));
        }
    }
    EXPECT_EQ(ran, order);
    EXPECT_EQ(q.size(), 0u);
}

TEST(WorkQueueTest, WaitingInsideABatchQueuesTheChainsHeldSoFar) {
    // A hard link waits for its first link's steps, which may be held in the same batch.
    WorkQueue q(200);
    std::thread worker([&] {
        WorkItemPtr item;
        while (item || q.take(item)) item = q.finished(std::move(item));
    });
    {
        WorkQueue::DeferredWakes wakes(q);
        WorkItemPtr first = make();
        const WorkItemId_t id = first->getId();
        ASSERT_TRUE(q.putChained(first));
        first.reset();
        WorkItem::waitUntilComplete({id});  // would hang while the chain stayed held
    }
    q.close();
    worker.join();
}

TEST(WorkQueueTest, AWaitInsideABatchEndsWhenTheQueueIsClosedUnderIt) {
    // A hard link waits for its first link's steps; the workers stop (one failed) and the
    // run closes the queue: the wait ends, and the put that follows is refused.
    WorkQueue q(200);
    WorkItemPtr first = make();  // queued, never run: its workers are gone
    const WorkItemId_t id = first->getId();
    ASSERT_TRUE(q.put(first));
    first.reset();
    std::atomic<bool> returned{false};
    bool refused = false;
    std::thread analysis([&] {
        WorkQueue::DeferredWakes wakes(q);
        WorkItem::waitUntilComplete({id});
        returned = true;
        refused = !q.putChained(make()) || !WorkQueue::wakeDeferred();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned.load());
    q.close();
    for (int i = 0; i < 100 && !returned.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(returned.load()) << "the wait outlived the queue's workers";
    if (!returned.load()) {
        q.reset();  // drops the item waited for, so that the thread can be joined
    }
    analysis.join();
    EXPECT_TRUE(refused);
}

TEST(WorkQueueTest, AProducerWaitingForRoomForABatchIsWokenWhenTheRoomIsFree) {
    // The batch needs more places than the few that wake producers: the queue never fills
    // past that mark again, and the producer must still be woken, or everything stops.
    WorkQueue q(16);
    for (int i = 0; i < 15; ++i) ASSERT_TRUE(q.put(make()));
    std::atomic<bool> go{false};
    std::thread worker([&] {
        while (!go.load()) std::this_thread::yield();
        int ran = 0;
        while (ran < 31) {
            WorkItemPtr item;
            if (!q.take(item)) return;
            while (item) {
                ++ran;
                item = q.finished(std::move(item));
            }
        }
    });
    {
        WorkQueue::DeferredWakes wakes(q);
        for (int i = 0; i < 15; ++i) ASSERT_TRUE(q.putChained(make()));
        go = true;
        ASSERT_TRUE(q.putChained(make()));  // the batch of 16 waits for an empty queue
    }
    worker.join();
    EXPECT_EQ(q.size(), 0u);
}

TEST(WorkQueueTest, AStepReleasedByItsProducerAfterAWorkerRanItWakesTheWorkersForItsSuccessor) {
    // A producer still holds the first step of a chain when a worker has run it: the worker
    // puts the successor back, waiting. The producer's release completes the step; a
    // producer that then waits for the successor (a hard link waiting for its first name)
    // must see it run, with every worker asleep in the queue.
    struct Step : WorkItem {
        std::atomic<bool>* ran;
        explicit Step(std::atomic<bool>* r) : ran(r) {}
        void run() override { *ran = true; }
    };
    WorkQueue q(200);
    std::atomic<bool> firstRan{false}, secondRan{false};
    std::thread worker([&] {
        WorkItemPtr item;
        while (item || q.take(item)) {
            item->run();
            item = q.finished(std::move(item));
        }
    });
    WorkItemPtr first = std::make_shared<Step>(&firstRan);
    WorkItemPtr second = std::make_shared<Step>(&secondRan);
    second->addDependency(first);
    first->setSuccessor(second);
    const WorkItemId_t secondId = second->getId();
    second.reset();
    ASSERT_TRUE(q.put(first));
    for (int i = 0; i < 500 && !(firstRan.load() && q.size() == 1); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(firstRan.load());
    ASSERT_EQ(q.size(), 1u);  // the successor, back in the queue behind its first step
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the worker is asleep in take
    first.reset();

    std::atomic<bool> waited{false};
    std::thread producer([&] {
        WorkItem::waitUntilComplete({secondId});
        waited = true;
    });
    for (int i = 0; i < 200 && !waited.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(secondRan.load()) << "the successor stayed in the queue with its worker asleep";
    q.close();  // lets a stuck worker take it, so that both threads end
    producer.join();
    worker.join();
    EXPECT_TRUE(waited.load());
}
