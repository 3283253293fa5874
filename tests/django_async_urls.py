"""The shared cases' routes as async views (django_app's are plain ones)."""

from django_app import table_patterns

urlpatterns = table_patterns(asynchronous=True)
