"""Jobs: work that outlives the request that asked for it.

Image generation takes seconds to minutes, so a service answers
``POST /images`` with 202 and a job, and its client polls the job until it
is done. A job's failure belongs to the job, not to the poll: reading a
failed job succeeds (200), and the job's body says which code failed it,
whether submitting the same work again may help, and when::

    Job(id="5f0c...", state=JobState.FAILED, result=ServiceResult.from_exception(exc)).to_dict()
    # {"id": "5f0c...", "state": "failed", "done": True,
    #  "result": {"is_success": False, "code": 1003, "msg": "...", "data": None},
    #  "retryable": True, "retry_after": 120}

``palvin.celery.submit`` and ``job_for`` make jobs of Celery tasks;
``palvin.http.job_from_body`` reads a job's body back, and
``palvin.http.wait_for_job`` polls one until it is done.

The record is defined in the HTTP layer, since a job's result is written
exactly as ``palvin.http.reply_for`` writes any result's body; this module
is its public home, beside ``palvin.celery`` and ``palvin.webhooks``.
"""

from palvin.http._jobs import JOB_CANCELLED, JOB_KEYS, Job, JobCancelledError, JobDict, JobState

__all__ = ["JOB_CANCELLED", "JOB_KEYS", "Job", "JobCancelledError", "JobDict", "JobState"]
