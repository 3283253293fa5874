"""A Django project in one module, for the tests: its settings (configured
on import, once per process), its views and its URLconf.

The shared cases' routes (adapter_cases) are plain views here;
django_async_urls serves them as async views.
"""

import django
from django.conf import settings

if not settings.configured:
    settings.configure(
        DEBUG=False,
        ALLOWED_HOSTS=["testserver", "service", "127.0.0.1"],
        ROOT_URLCONF="django_app",
        MIDDLEWARE=["palvin.http.django.PalvinMiddleware"],
        INSTALLED_APPS=[],
        SECRET_KEY="only for the tests",
        # Django's own logging set-up would replace the process's handlers,
        # pytest's among them.
        LOGGING_CONFIG=None,
        USE_TZ=True,
    )
    django.setup()

from django.core.exceptions import BadRequest, PermissionDenied, SuspiciousOperation  # noqa: E402
from django.http import Http404, HttpResponse, JsonResponse, StreamingHttpResponse  # noqa: E402
from django.urls import path  # noqa: E402
from django.views.decorators.http import require_http_methods  # noqa: E402

import palvin  # noqa: E402
from adapter_cases import BAD_REQUEST_PATH, BEHAVIOURS  # noqa: E402
from palvin.codes import ErrorCode  # noqa: E402
from palvin.handler import raise_for_error  # noqa: E402
from palvin.result import ServiceResult  # noqa: E402


def serving(behaviour, asynchronous):
    """A view answering with ``behaviour``'s result, for GET and HEAD only."""
    if asynchronous:
        async def view(request):
            return behaviour()
    else:
        def view(request):
            return behaviour()
    return require_http_methods(["GET", "HEAD"])(view)


def bad_request():
    raise BadRequest("size must be a multiple of 64: got 100 from user u1")


def table_patterns(asynchronous):
    return [path(route.lstrip("/"), serving(behaviour, asynchronous))
            for route, behaviour in {**BEHAVIOURS, BAD_REQUEST_PATH: bad_request}.items()]


# Django's own failures, raised or answered by a view.
def missing(request):
    raise Http404("No Image matches the given query.")


def forbidden(request):
    raise PermissionDenied("user u1 may not see image 42")


def suspicious(request):
    raise SuspiciousOperation("tampered signature from 10.0.0.5")


async def async_limited(request):
    raise_for_error(ErrorCode.RATE_LIMIT, extra_data={"retry_after": 7})


async def async_success(request):
    return ServiceResult.success(data={"n": 1})


def not_json(request):
    return ServiceResult.success(data={"set": {1, 2}})


def own_json(request):
    return JsonResponse({"error": "mine"}, status=409)


def own_page(request):
    response = HttpResponse("<h1>Gone</h1>", status=410, headers={"Vary": "Cookie", "X-Own": "kept"})
    response.set_cookie("seen", "1")
    return response


def streamed(request):
    return StreamingHttpResponse(iter([b"partial"]), status=500)


def request_id(request):
    return ServiceResult.success(data={"request": request.palvin_request_id, "served": palvin.request_id()})


urlpatterns = table_patterns(asynchronous=False) + [
    path("missing", missing),
    path("forbidden", forbidden),
    path("suspicious", suspicious),
    path("async/limited", async_limited),
    path("async/success", async_success),
    path("not-json", not_json),
    path("own-json", own_json),
    path("own-page", own_page),
    path("streamed", streamed),
    path("request-id", request_id),
]


class FailingViews:
    """Middleware listed before palvin's whose process_view fails for a
    request that asks (``X-Fail: guard``): Django answers that exception
    itself, since it comes from no view."""

    def __init__(self, get_response):
        self.get_response = get_response

    def __call__(self, request):
        return self.get_response(request)

    def process_view(self, request, view, args, kwargs):
        if request.headers.get("X-Fail") == "guard":
            raise RuntimeError("the guard's secret at 10.0.0.5")
        return None
