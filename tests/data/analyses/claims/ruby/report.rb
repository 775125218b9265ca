class Report
  def build
    helper
  end

  private

  def helper
    1
  end
end
