/*
 * Implements the life of one job: inputs are set, Execute records success or failure, and Complete
 * passes the result to the successor.
 */
#include "core/thread/Job.h"

#include <algorithm>

namespace Corvanth::Jobs {

Job::Job(int inputCount) : inputCount_(std::clamp(inputCount, 0, kMaxInputs)) {}

bool Job::IsReady() {
    for (int i = 0; i < inputCount_; ++i) {
        if (!inputs_[i])
            return false;
    }
    return true;
}

bool Job::Execute() {
    if (aborted_) {
        succeeded_ = false;
        return false;
    }
    succeeded_ = Run();
    return succeeded_;
}

void Job::SetInput(int index, JobData* data) {
    if (index < 0 || index >= kMaxInputs)
        return;
    inputs_[index] = data;
}

void Job::SetSuccessor(Job* job, int inputIndex) {
    successor_ = job;
    successorInput_ = inputIndex;
}

bool Job::HasInput(int index) const {
    return index >= 0 && index < inputCount_ && inputs_[index];
}

RefPtr<Job> Job::Complete() {
    if (!successor_ || successorInput_ < 0 || successorInput_ >= kMaxInputs)
        return {};
    if (succeeded_ && output_) {
        // SetInput takes the successor's reference first, so the data outlives the reset below.
        successor_->SetInput(successorInput_, output_.Get());
        output_ = nullptr;
    } else {
        // The empty input still lets the successor become ready; its own Execute then fails, which
        // carries the abort down the chain.
        successor_->SetInput(successorInput_, new JobData);
        successor_->aborted_ = true;
    }
    return successor_;
}

}  // namespace Corvanth::Jobs
